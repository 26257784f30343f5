// The agreement side of the sending pages: "Dan aftaler" and "Dan fil til
// Nets" of the agreement page.

#include <QString>
#include <initializer_list>

#include "app/app_clock.h"
#include "app/data_module.h"
#include "app/nets/nets_sending.h"
#include "app/own_transaction.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/format_settings.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"
#include "platform/ui/wait.h"

namespace tolva {

const std::vector<std::u16string> QueryAftLines = {
    u"SELECT Konto, NytKundeNr, Navn, PostNr, ByNavn, CVRNummer, BankRegNr, BankKonto, PBSStatus",
    u"FROM StamOpl",
    u"WHERE PBSStatus = 'OPRET'",
    u"AND CVRNummer <> ''",
    u"AND BankRegNr <> ''",
    u"AND BankKonto <> ''",
    u"UNION ALL",
    u"SELECT Konto, NytKundeNr, Navn, PostNr, ByNavn, CVRNummer, BankRegNr, BankKonto, PBSStatus",
    u"FROM StamOpl",
    u"WHERE PBSStatus = 'SLET'",
    u"UNION ALL",
    u"SELECT Konto, NytKundeNr, Navn, PostNr, ByNavn, CVRNummer, BankRegNr, BankKonto, PBSStatus",
    u"FROM StamOpl",
    u"WHERE PBSStatus = 'RET'",
    u"AND NytKundeNr <> ''",
    u"ORDER BY Konto"};

namespace agreement_builder {

// A customer number as long as the customer table holds.
constexpr std::size_t MaxKontoLength = 14;

const std::u16string AgreementFailure =
    std::u16string(u"Fejl ved dannelse af aftalefil til Nets.") + LineBreak +
    u"Kontroller filnavn, mappe på harddisk og prøv igen." + LineBreak +
    u"Der er ikke dannet data til Nets.";

void Tell(std::u16string_view Text) {
  ui::ShowMessage(ui::QStr(Text));
}

// Today's date and the time now in the short formats.
std::u16string DateAndTimeNow() {
  const rtl::TDateTime now = Now();
  const auto settings = rtl::FormatSettings();
  return rtl::AnsiToWide(rtl::FormatDateTime("ddddd", now, *settings) + " " +
                         rtl::FormatDateTime("t", now, *settings));
}

// The record numbers of a table's rows whose customer number is Konto
// (found by the table's KontoIdx, so without regard to case).
std::vector<std::int32_t> RowsOf(morvat::TMORVATTable& Table, const std::u16string& Konto) {
  std::vector<std::int32_t> rows;
  Table.SetIndexName(u"KontoIdx");
  Table.SetRange({dataset::Variant(Konto)}, {dataset::Variant(Konto)});
  dataset::TField& number = *Table.FieldByName(u"LbNr");
  for (Table.First(); !Table.Eof(); Table.Next())
    rows.push_back(number.AsInteger());
  Table.CancelRange();
  return rows;
}

void RefreshTables(std::initializer_list<morvat::TMORVATTable*> Tables) {
  for (morvat::TMORVATTable* table : Tables)
    table->Refresh();
}

}  // namespace agreement_builder

using namespace agreement_builder;

void TNetsSending::BuildAgreementsQuery() {
  ui::TWaitCursor hourglass;
  SetQueryLines(*FDM.QueryAft, QueryAftLines);
  FDM.QueryAft->Open();
  if (Hooks.RepaintAgreementGrid) Hooks.RepaintAgreementGrid();
}

void TNetsSending::RenumberCustomerRows(const std::u16string& OldKonto,
                                        const std::u16string& NewKonto) {
  // The rows are listed first: a row whose number changes leaves the range
  // (or, when only the case changes, stays in it) while it is walked.
  for (morvat::TMORVATTable* table :
       {FDM.TAdvisLog2, FDM.TAdvisDeb2, FDM.TDebJour2, FDM.TEmailLog2}) {
    const std::vector<std::int32_t> rows = RowsOf(*table, OldKonto);
    table->SetIndexName(u"");
    for (const std::int32_t row : rows) {
      if (!table->FindKey({dataset::Variant(row)})) continue;
      table->Edit();
      table->FieldByName(u"Konto")->SetAsString(NewKonto);
      table->Post();
    }
    table->SetIndexName(u"KontoIdx");
  }
}

void TNetsSending::WriteAgreements(TDeliveryRecords& Records,
                                   std::vector<std::u16string>& Skipped) {
  morvat::TMORVATTable& customers = *FDM.TStamOpl2;
  // The customers are listed first, so that a number changed on the way
  // neither skips one nor meets one twice.
  customers.SetIndexName(u"");
  std::vector<std::int32_t> listed;
  for (customers.First(); !customers.Eof(); customers.Next())
    listed.push_back(customers.FieldByName(u"LbNr")->AsInteger());

  const auto field = [&](std::u16string_view Name) -> dataset::TField& {
    return *customers.FieldByName(Name);
  };
  const auto setStatus = [&](const char16_t* Status, const std::u16string& Text) {
    field(u"PBSStatus").SetAsString(Status);
    field(u"SidsteStatus").SetAsString(Text + DateAndTimeNow());
  };
  // Whether another customer holds the number already.
  const auto heldByAnother = [&](const std::u16string& Konto, std::int32_t Self) {
    customers.SetIndexName(u"KontoIdx");
    const bool held =
        customers.FindKey({dataset::Variant(Konto)}) && field(u"LbNr").AsInteger() != Self;
    customers.SetIndexName(u"");
    customers.FindKey({dataset::Variant(Self)});
    return held;
  };

  for (const std::int32_t number : listed) {
    if (!customers.FindKey({dataset::Variant(number)})) continue;
    if (field(u"PBSStatus").AsString() == u"OPRET") {
      Records.WriteNewAgreement(field(u"Konto").AsString(), field(u"BankRegNr").AsString(),
                                field(u"BankKonto").AsString(), field(u"CvrNummer").AsString());
      customers.Edit();
      setStatus(u"VENT", u"Sendt til oprettelse d. ");
      customers.Post();
    }
    if (field(u"PBSStatus").AsString() == u"SLET") {
      Records.WriteCancelAgreement(field(u"Konto").AsString());
      customers.Edit();
      setStatus(u"PASSIV", u"Sendt til sletning d. ");
      customers.Post();
    }
    const std::u16string newKonto = field(u"NytKundeNr").AsString();
    if (field(u"PBSStatus").AsString() == u"RET" && !newKonto.empty()) {
      const std::u16string oldKonto = field(u"Konto").AsString();
      // A number the customer table cannot hold, or one that would join two
      // customers' rows, is not sent.
      if (newKonto.size() > MaxKontoLength || heldByAnother(newKonto, number)) {
        Skipped.push_back(oldKonto);
        continue;
      }
      Records.WriteCustomerNumberChange(oldKonto, newKonto);
      customers.Edit();
      setStatus(u"AKTIV", u"Sendt til rettelse d. ");
      field(u"Konto").SetAsString(newKonto);
      field(u"NytKundeNr").SetAsString(u"");
      customers.Post();
      if (newKonto != oldKonto) RenumberCustomerRows(oldKonto, newKonto);
    }
  }
}

bool TNetsSending::BuildAgreementFile() {
  if (ui::MessageDlg(QStringLiteral("Udlæs aftaler med oprettelser, rettelser og sletninger til "
                                    "Nets."),
                     ui::mtConfirmation, {ui::mbYes, ui::mbNo}) != ui::mrYes)
    return false;
  const TDeliverySettings settings = DeliverySettingsOf(FDM);
  if (!ValidRegKontoNr(settings.RegKontoNr)) {
    Tell(RegKontoNrRefusal);
    return false;
  }
  TDeliveryFile file(settings);
  if (!file.StartDeliveryFile()) {
    Tell(AgreementFailure);
    return false;
  }
  std::vector<std::u16string> skipped;
  const auto refreshAll = [&] {
    RefreshTables({FDM.TAdvisLog2, FDM.TDebJour2, FDM.TAdvisDeb2, FDM.TEmailLog2, FDM.TStamOpl2});
  };
  try {
    // The file and the customers' changes go together: a failure of either
    // leaves neither.
    InOwnTransaction(
        *FDM.Database,
        [&] {
          for (morvat::TMORVATTable* table :
               {FDM.TAdvisLog2, FDM.TDebJour2, FDM.TAdvisDeb2, FDM.TEmailLog2})
            table->SetIndexName(u"KontoIdx");
          refreshAll();
          TDeliveryRecords& records = file.Records();
          records.WriteSectionStart(u"000000");
          WriteAgreements(records, skipped);
          const TDeliveryCounters& counters = records.Counters;
          records.WriteSectionEnd(
              std::int64_t{counters.Count510} + counters.Count540 + counters.Count595, 0, 0);
          file.FinishDeliveryFile();
        },
        [&] {
          if (FDM.TStamOpl2->State() == dataset::dsEdit) FDM.TStamOpl2->Cancel();
          refreshAll();
        });
  } catch (const std::exception& E) {
    Tell(AgreementFailure + LineBreak + FailureText(E));
    return false;
  }
  FCounters = file.Counters();
  RefreshTables({FDM.TAdvisLog, FDM.TDebJour, FDM.TAdvisDeb, FDM.TEmailLog, FDM.TStamOpl});
  file.ArchiveDeliveryFile();
  FDM.AddFileLogRow(file.Path(), u"Aftaler dannet");
  if (!skipped.empty()) {
    std::u16string text;
    for (const std::u16string& konto : skipped) {
      if (!text.empty()) text += LineBreak;
      text += u"Nyt kundenummer for kunde " + konto + u" er for langt eller findes allerede.";
    }
    Tell(text);
  }
  Tell(std::u16string(u"Udlæsning af aftaler er færdig. ") + LineBreak + LineBreak +
       u"Send/overfør filen: " + file.Path() + u" til PBS via Internettet.");
  return true;
}

}  // namespace tolva
