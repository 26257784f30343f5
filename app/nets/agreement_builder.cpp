// The agreement side of the sending pages: "Dan aftaler" and "Dan fil til
// Nets" of the agreement page.

#include <QString>
#include <initializer_list>

#include "app/app_clock.h"
#include "app/data_module.h"
#include "app/nets/nets_common.h"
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
  dataset::TField& konto = *Table.FieldByName(u"Konto");
  // A number longer than the table's field is cut in its range: the rows
  // of the number cut are another customer's.
  for (Table.First(); !Table.Eof(); Table.Next())
    if (rtl::WideSameText(konto.AsString(), Konto)) rows.push_back(number.AsInteger());
  Table.CancelRange();
  return rows;
}

// The "OPRET" customers that the agreement list leaves out: those without
// a registration or account number (refused), and those with both but no
// CVR number (a private debtor's agreement is sent with zeros).
struct TLeftOut {
  std::vector<std::u16string> Refused;
  std::vector<std::u16string> WithoutCvr;
};
TLeftOut LeftOutOfTheList(morvat::TMORVATTable& Customers) {
  TLeftOut leftOut;
  Customers.SetIndexName(u"");
  Customers.Refresh();
  dataset::TField& konto = *Customers.FieldByName(u"Konto");
  dataset::TField& status = *Customers.FieldByName(u"PBSStatus");
  dataset::TField& regNr = *Customers.FieldByName(u"BankRegNr");
  dataset::TField& account = *Customers.FieldByName(u"BankKonto");
  dataset::TField& cvr = *Customers.FieldByName(u"CvrNummer");
  for (Customers.First(); !Customers.Eof(); Customers.Next()) {
    if (status.AsString() != u"OPRET") continue;
    if (regNr.AsString().empty() || account.AsString().empty())
      leftOut.Refused.push_back(konto.AsString());
    else if (cvr.AsString().empty())
      leftOut.WithoutCvr.push_back(konto.AsString());
  }
  return leftOut;
}

// The lines of a message, one a customer.
std::u16string CustomerLines(const std::vector<std::u16string>& Numbers, std::u16string_view Text) {
  std::u16string lines;
  for (const std::u16string& konto : Numbers)
    lines += u"Kunde " + konto + std::u16string(Text) + LineBreak;
  return lines;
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

  // The e-mail log keeps this much of a customer number.
  const std::size_t mailNumberLength =
      static_cast<std::size_t>(FDM.TEmailLog2->FieldByName(u"Konto")->Size());
  for (const std::int32_t number : listed) {
    if (!customers.FindKey({dataset::Variant(number)})) continue;
    // An agreement without a registration or account number is refused
    // (the customer stays "OPRET").
    if (field(u"PBSStatus").AsString() == u"OPRET" && !field(u"BankRegNr").AsString().empty() &&
        !field(u"BankKonto").AsString().empty()) {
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
        Skipped.push_back(u"Nyt kundenummer for kunde " + oldKonto +
                          u" er for langt eller findes allerede.");
        continue;
      }
      // Nor one that the customer's e-mail log rows would carry cut (a cut
      // number names another customer).
      if (newKonto.size() > mailNumberLength && !RowsOf(*FDM.TEmailLog2, oldKonto).empty()) {
        Skipped.push_back(u"Nyt kundenummer for kunde " + oldKonto + u" har flere end " +
                          rtl::WideOf(std::to_string(mailNumberLength)) +
                          u" tegn, som kundens rækker i e-mail loggen ikke kan rumme. Vælg et "
                          u"kortere nummer.");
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
  if (const std::u16string waiting =
          WaitingDeliveryFileRefusal(FDM, settings, TDeliveryKind::Agreements);
      !waiting.empty()) {
    Tell(waiting);
    return false;
  }
  // The "OPRET" customers that the list did not show are named before the
  // file is written.
  const TLeftOut leftOut = LeftOutOfTheList(*FDM.TStamOpl2);
  if (!leftOut.Refused.empty())
    Tell(CustomerLines(leftOut.Refused,
                       u" mangler bank registreringsnummer eller kontonummer og sendes ikke til "
                       u"oprettelse.") +
         u"Udfyld dem på kunden og dan aftalefilen igen.");
  if (!leftOut.WithoutCvr.empty() &&
      !Confirmed(ui::QStr(CustomerLines(leftOut.WithoutCvr,
                                        u" er ikke med i listen over aftaler, da CVR nummer "
                                        u"mangler.") +
                          u"Skal aftalerne sendes til Nets uden CVR nummer?")))
    return false;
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
    for (const std::u16string& line : skipped) {
      if (!text.empty()) text += LineBreak;
      text += line;
    }
    Tell(text);
  }
  Tell(std::u16string(u"Udlæsning af aftaler er færdig. ") + LineBreak + LineBreak +
       u"Send/overfør filen: " + file.Path() + u" til PBS via Internettet.");
  return true;
}

}  // namespace tolva
