// Applying the result rows of an agreement or payment file to the customers
// and the journal.

#include <QString>

#include "app/data_module.h"
#include "app/nets/nets_common.h"
#include "app/nets/result_files.h"
#include "app/own_transaction.h"
#include "engine/components/database_component.h"
#include "platform/dataset/fields.h"
#include "platform/ui/dialogs.h"

namespace tolva {

namespace {

// Statuses written into the result rows.
constexpr std::u16string_view Applied = u"OK - OPDATERET";
// These 17 characters are longer than the status field holds; the tests read them back as "KONTO
// ER OPRETT".
constexpr std::u16string_view Created = u"KONTO ER OPRETTET";
constexpr std::u16string_view NoSuchCustomer = u"FEJL I KONTO";

// The fields of the current record of a dataset, found once.
struct TResultRowFields {
  // The members are references to the field objects, not copies of values, so one instance made
  // before the loop gives the current record's values after each Next.
  explicit TResultRowFields(dataset::TDataSet& Rows)
      : Konto(*Rows.FieldByName(u"Konto")),
        Tekst(*Rows.FieldByName(u"Tekst")),
        Status(*Rows.FieldByName(u"Status")),
        Belob(*Rows.FieldByName(u"Belob")),
        Dato(*Rows.FieldByName(u"Dato")) {}
  dataset::TField& Konto;
  dataset::TField& Tekst;
  dataset::TField& Status;
  dataset::TField& Belob;
  dataset::TField& Dato;
};

// Sets one text field of the current record and posts it.
void PostText(dataset::TDataSet& Rows, dataset::TField& Field, std::u16string_view Value) {
  // Each call is an edit and post of its own, so the record must be in browse state when it is
  // called.
  Rows.Edit();
  Field.SetAsString(std::u16string(Value));
  Rows.Post();
}

// A dataset left in edit or insert by a failure is taken back to browse.
void CancelEdits(std::initializer_list<dataset::TDataSet*> DataSets) {
  // The try stands inside the loop, so a dataset whose Cancel fails does not keep the next ones
  // from being cancelled.
  for (dataset::TDataSet* data : DataSets) {
    try {
      if (data->State() == dataset::dsEdit || data->State() == dataset::dsInsert) data->Cancel();
    } catch (const std::exception&) {
      // The failure that stopped the apply is the one to report.
    }
  }
}

}  // namespace

// False means only that the user said no. A failure leaves as an exception, so the closing message
// appears only after the whole apply went through.
bool TNetsResults::ApplyAgreementResults() {
  if (!Confirmed(QStringLiteral("Opdater aftaler på kunder.."))) return false;
  ApplyAgreementRows();
  ui::ShowMessage(QStringLiteral("Aftaler er opdateret. "));
  return true;
}

// Walks the result rows once and looks up each customer by number, all in one transaction, so a
// failure at a late row also undoes the earlier ones.
void TNetsResults::ApplyAgreementRows() {
  morvat::TMORVATTable& rows = *FDM.TLogFil2;
  morvat::TMORVATTable& customers = *FDM.TStamOpl2;
  InOwnTransaction(
      *FDM.Database,
      [&] {
        // FindKey below searches by customer number and needs this index to be the active one.
        customers.SetIndexName(u"KontoIdx");
        const TResultRowFields row(rows);
        dataset::TField& pbsStatus = *customers.FieldByName(u"PBSStatus");
        dataset::TField& lastStatus = *customers.FieldByName(u"SidsteStatus");
        rows.Refresh();
        for (rows.First(); !rows.Eof(); rows.Next()) {
          const std::u16string konto = row.Konto.AsString();
          if (customers.FindKey({dataset::Variant(konto)})) {
            // Copied before PostText overwrites the field with the mark for a finished row.
            const std::u16string status = row.Status.AsString();
            // Stays null for a status without a rule, such as "OK - OPDATERET" from an earlier
            // run; the customer is then left as it is.
            const char16_t* newStatus = nullptr;
            const char16_t* text = nullptr;
            if (status == u"AKTIV" || status == u"TILGANG") {
              newStatus = u"AKTIV";
              text = u"Aftale er OK hos Nets";
            } else if (status == u"AFGANG") {
              newStatus = u"PASSIV";
              text = u"Aftale er slettet hos Nets";
            }
            if (newStatus != nullptr) {
              customers.Edit();
              pbsStatus.SetAsString(newStatus);
              lastStatus.SetAsString(text);
              customers.Post();
            }
            // Outside the test above: a row whose customer was found is marked even when nothing
            // was changed on the customer.
            PostText(rows, row.Status, Applied);
          } else {
            // A customer Nets knows and this program does not: made active
            // (whatever the row says), without a number of NasteKundeNr.
            customers.Insert();
            // Once posted, this customer is found by a later row of the same number, which then
            // takes the update branch.
            customers.FieldByName(u"Konto")->SetAsString(konto);
            customers.FieldByName(u"Navn")->SetAsString(u"AUTOMATISK OPRETTET");
            pbsStatus.SetAsString(u"AKTIV");
            customers.Post();
            PostText(rows, row.Status, Created);
          }
        }
      },
      [&] {
        // Open edits are dropped before the refreshes, so no half-made record is pending when the
        // tables are read again.
        CancelEdits({&rows, &customers});
        rows.Refresh();
        customers.Refresh();
      });
  // The changes went through TStamOpl2; this other table on the customers has to be read again to
  // show them.
  FDM.TStamOpl->Refresh();
}

bool TNetsResults::ApplyPaymentResults() {
  if (!Confirmed(QStringLiteral("Bogfør kladden og opdater indbetalinger på kunderne..")))
    return false;
  // A file with refused rows gives two messages, the warning and then the closing one.
  if (ApplyPaymentRows())
    ui::ShowMessage(
        QStringLiteral("Der er fejl i en eller flere indbetalinger, de er IKKE opdateret.\r"
                       "Fejlene SKAL rettes manuelt på den enkelte kunde."));
  ui::ShowMessage(QStringLiteral("Opdatering af indbetalinger er færdig."));
  return true;
}

// Books each known payment row in the journal, on the customer and on the row itself, in one
// transaction. The result is true when at least one row was AFMELDT; rows without a customer are
// marked but do not count.
bool TNetsResults::ApplyPaymentRows() {
  morvat::TMORVATTable& rows = *FDM.TLogFil2;
  morvat::TMORVATTable& customers = *FDM.TStamOpl2;
  morvat::TMORVATTable& settings = *FDM.TSystem;
  bool failedRows = false;
  InOwnTransaction(
      *FDM.Database,
      [&] {
        // Set inside the body, so the result covers only the rows of this pass.
        failedRows = false;
        settings.Refresh();
        settings.First();
        dataset::TField& batchField = *settings.FieldByName(u"BatchNr");
        // Read once: the journal rows of one run share this number as their Bilag.
        const std::int32_t batch = batchField.AsInteger();
        customers.SetIndexName(u"KontoIdx");
        const TResultRowFields row(rows);
        dataset::TField& lastStatus = *customers.FieldByName(u"SidsteStatus");
        rows.Refresh();
        for (rows.First(); !rows.Eof(); rows.Next()) {
          const std::u16string konto = row.Konto.AsString();
          // Nothing is booked without a customer, and unlike the agreement apply no customer is
          // made.
          if (!customers.FindKey({dataset::Variant(konto)})) {
            PostText(rows, row.Status, NoSuchCustomer);
            continue;
          }
          const std::u16string status = row.Status.AsString();
          const char16_t* posting = nullptr;
          const char16_t* text = nullptr;
          if (status == u"INDBETALT") {
            posting = u"Indbetaling";
            text = u"Indbetaling er opdateret.";
          } else if (status == u"UDBETALT") {
            posting = u"Udbetaling";
            text = u"Udbetaling er opdateret.";
          } else if (status == u"AFVIST" || status == u"TILBAGEFØRT") {
            posting = u"Afvist/Tilbageført";
            text = u"Afvist/Tilbageførsel er opdateret.";
          } else if (status == u"AFMELDT") {
            // The row's Status stays AFMELDT, so a repeated apply meets the refusal again and puts
            // the mark before the text once more.
            PostText(rows, row.Tekst, u"*** IKKE OK ***   " + row.Tekst.AsString());
            PostText(customers, lastStatus, u"Kunden er afmeldt.");
            failedRows = true;
            continue;
          } else {
            // Rows marked as applied by an earlier run end here, which keeps a second run from
            // booking them twice.
            continue;
          }
          // A rejected collection moved no money: the customer still owes
          // what the collection's own journal row says, so its row only
          // records the rejection. A chargeback undoes a payment that was
          // booked, and restores the balance.
          const rtl::Currency amount =
              status == u"AFVIST" ? rtl::Currency() : row.Belob.AsCurrency();
          // Journal, customer and row mark belong together; the mark comes last and is what makes
          // the next run pass the row over.
          AddPaymentJournalRow(konto, posting, batch, row.Dato.AsDateTime(), amount);
          PostText(customers, lastStatus, text);
          PostText(rows, row.Status, Applied);
        }
        settings.Edit();
        // Raised once per run, also when no row was booked.
        batchField.SetAsInteger(batch + 1);
        settings.Post();
        settings.Refresh();
      },
      [&] {
        // The journal is included because AddPaymentJournalRow works on the same TDebJour2.
        CancelEdits({&rows, &customers, &settings, FDM.TDebJour2});
        rows.Refresh();
        customers.Refresh();
        settings.Refresh();
        FDM.TDebJour2->Refresh();
      });
  FDM.TStamOpl->Refresh();
  FDM.TDebJour->Refresh();
  return failedRows;
}

// Called inside the transaction of ApplyPaymentRows, which takes the row back if a later step
// fails.
void TNetsResults::AddPaymentJournalRow(const std::u16string& Konto, const std::u16string& Tekst,
                                        std::int32_t BatchNr, rtl::TDateTime Date,
                                        rtl::Currency Amount) {
  // The journal of every customer: the main window's journal follows one
  // customer only.
  morvat::TMORVATTable& journal = *FDM.TDebJour2;
  // Before the try, so Cancel is reached only when the insert has been opened.
  journal.Insert();
  try {
    journal.FieldByName(u"Dato")->SetAsDateTime(Date);
    journal.FieldByName(u"Bilag")->SetAsInteger(BatchNr);
    journal.FieldByName(u"Tekst")->SetAsString(Tekst);
    // The journal has the opposite sign of the result row: 123.45 paid in is booked as -123.45 and
    // lowers the debt, while a chargeback of -1.00 is booked as 1.00 and raises it.
    journal.FieldByName(u"Belob")->SetAsCurrency(-Amount);
    journal.FieldByName(u"Konto")->SetAsString(Konto);
    journal.FieldByName(u"Forfald")->SetAsDateTime(Date);
    journal.FieldByName(u"PostType")->SetAsInteger(2);
    journal.Post();
  } catch (...) {
    // Takes the journal back to browse, then lets the failure go on to the transaction.
    journal.Cancel();
    throw;
  }
}

}  // namespace tolva
