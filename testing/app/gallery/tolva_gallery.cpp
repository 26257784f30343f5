// The program as its user meets it, on a sample company: every page and
// sub-page of the main window, its menus, the saved-queries, tables-and-
// fields and SQL windows, the messages of a few actions, the notice of a
// report without a template, and every numbered report written as a PDF (for
// pdftoppm). scripts/screenshots runs it under Xvfb:
//
//   tolva_gallery OUTPUT_FOLDER
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "app/app_clock.h"
#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/forms/customer_page.h"
#include "app/forms/main_form.h"
#include "app/forms/sending_pages.h"
#include "app/forms/sql_form.h"
#include "app/forms/table_felt_form.h"
#include "app/imp_exp.h"
#include "app/nets/nets_sending.h"
#include "app/program.h"
#include "app/reports.h"
#include "engine/components/components_unit.h"
#include "engine/components/query_component.h"
#include "platform/rtl/currency.h"
#include "platform/rtl/format_settings.h"
#include "platform/ui/application.h"
#include "platform/ui/forms.h"
#include "platform/ui/qt_text.h"
#include "testing/app/sample_company.h"
#include "testing/ui/screen_shots.h"

namespace {

mtest::TScreenShots* Shots = nullptr;

void Shoot(const char* Name) {
  Shots->Shoot(Name);
}

// Runs Action, which opens a modal dialog; the dialog is shot and closed.
void ShootDialog(const char* Name, const std::function<void()>& Action) {
  Shots->ShootDialog(Name, Action, [](QWidget* Dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(Dialog)) {
      // The first button answers (OK, or Ja of a question).
      if (!box->buttons().isEmpty()) box->buttons().front()->click();
      return;
    }
    if (auto* dialog = qobject_cast<QDialog*>(Dialog)) dialog->reject();
  });
}

// A menu of the main window opened under its title.
void ShootMenu(tolva::TMainForm& Main, const QString& Title, const char* Name) {
  QMenuBar* bar = Main.menuBar();
  for (QAction* action : bar->actions()) {
    if (action->text() != Title || action->menu() == nullptr) continue;
    bar->setActiveAction(action);
    mtest::TScreenShots::Settle();
    Shoot(Name);
    action->menu()->hide();
    bar->setActiveAction(nullptr);
  }
}

QPushButton* ButtonOf(QWidget* Window, const QString& Caption) {
  for (QPushButton* button : Window->findChildren<QPushButton*>())
    if (button->text() == Caption && button->isVisible()) return button;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir(output + QStringLiteral("/program")).removeRecursively();
  QDir().mkpath(output + QStringLiteral("/program"));
  const std::u16string folder =
      ui::U16(QDir(output + QStringLiteral("/program")).absolutePath() + QLatin1Char('/'));

  morvat::InitializeComponents();
  int result = 0;
  {
    ui::TApplication application(argc, argv);
    tolva::UseEngineClock();
    rtl::SetFormatSettings(tolva::DanishFormatSettings(*rtl::FormatSettings()));
    mtest::TScreenShots shots(output, QStringLiteral("tolva_"));
    Shots = &shots;
    tolva::TProgram program(folder);
    if (!program.Start()) return 1;
    tolva::TDM& dm = *program.DM;
    tolva::TMainForm& main = *program.MainForm;

    // A new program folder as the first start leaves it.
    main.show();
    Shoot("ny_mappe_program");
    main.MainPages->setCurrentIndex(1);
    Shoot("ny_mappe_kunder");

    mtest::FillSampleCompany(dm, folder);
    mtest::WriteSampleReportTemplates(folder);
    main.FormShow();
    main.FormActivate();

    const char* mainNames[] = {"side0_program", "side1_kunder", "side2_send_aftaler",
                               "side3_kladde",  "side4_modtag", "side5_tilpasning"};
    for (int page = 0; page < main.MainPages->count(); ++page) {
      main.MainPages->setCurrentIndex(page);
      Shoot(mainNames[page]);
    }

    // The customer's sub-pages, on the customer with the longest number.
    main.MainPages->setCurrentIndex(1);
    dm.TStamOpl->Locate(u"Konto", dataset::Variant(std::u16string(mtest::LongCustomerNumber)), {});
    const char* customerNames[] = {"kunde_kontoudtog", "kunde_historik", "kunde_emaillog",
                                   "kunde_alle_kunder"};
    for (int sub = 0; sub < main.CustomerPage->SubPages->count() && sub < 4; ++sub) {
      main.CustomerPage->SubPages->setCurrentIndex(sub);
      Shoot(customerNames[sub]);
    }
    main.CustomerPage->SubPages->setCurrentIndex(0);

    // "Send aftaler" after "Dan aftaler".
    main.MainPages->setCurrentIndex(2);
    if (QPushButton* button = ButtonOf(main.AgreementPage, QStringLiteral("Dan aftaler")))
      button->click();
    Shoot("aftaler_dannet");

    // The draft, its dates, and the collection computed.
    main.MainPages->setCurrentIndex(3);
    tolva::TSendingPages& sending = *main.SendingPages();
    sending.SubPages()->setCurrentIndex(0);
    // The dates checked first, so that the list shows why they moved.
    if (QPushButton* button = ButtonOf(main.DraftPage, QStringLiteral("Kontroller dato")))
      button->click();
    if (QPushButton* button = ButtonOf(main.DraftPage, QStringLiteral("Vis forfald"))) {
      button->click();
      Shoot("kladde_vis_forfald");
      button->click();
    }
    sending.SubPages()->setCurrentIndex(1);
    if (QPushButton* button = ButtonOf(main.DraftPage, QStringLiteral("Beregn data")))
      button->click();
    Shoot("send_til_nets_beregnet");

    // Every settings page.
    main.MainPages->setCurrentIndex(5);
    for (int sub = 0; sub < main.SetupPages->count(); ++sub) {
      main.SetupPages->setCurrentIndex(sub);
      Shoot(QStringLiteral("tilpasning_%1").arg(sub).toLatin1().constData());
    }
    main.SetupPages->setCurrentIndex(0);
    main.MainPages->setCurrentIndex(1);

    // The menus.
    ShootMenu(main, QStringLiteral("Import/Eksport"), "menu_import_eksport");
    ShootMenu(main, QStringLiteral("Eksterne programmer"), "menu_eksterne_programmer");
    ShootMenu(main, QString::fromUtf8("Sikkerhedskopiering"), "menu_sikkerhedskopiering");

    // Messages of actions: an export without a file name.
    dm.TSystem->First();
    dm.TSystem->Edit();
    dm.TSystem->FieldByName(u"DebExport")->SetAsString(u"");
    dm.TSystem->Post();
    ShootDialog("besked_eksport_uden_filnavn", [&] { tolva::ExportCustomers(dm); });

    // The notice of a number without a template, in print mode.
    QFile::remove(ui::QStr(folder) + QStringLiteral("Rapport/120.fr3"));
    QTimer::singleShot(500, [] { Shoot("notits_ingen_udskrift"); });
    tolva::TReports reports(dm, folder);
    reports.PrintReport(120, true);

    // "Udskrifter" with a saved query run, and its helper windows.
    main.ShowReports();
    tolva::TSQLGenForm& queries = *main.SQLGenForm;
    Shoot("udskrifter");
    // Every date up to 2100, then the query run.
    if (QPushButton* button = ButtonOf(&queries, QStringLiteral("2100"))) button->click();
    if (QPushButton* button = ButtonOf(&queries, QStringLiteral("Beregn data"))) button->click();
    Shoot("udskrifter_beregnet");
    queries.EnableDesignButtons();
    if (queries.FelterButton() != nullptr) queries.FelterButton()->click();
    Shoot("tabeller_og_felter");
    if (QPushButton* button = ButtonOf(&queries, QStringLiteral("Vis SQL"))) button->click();
    Shoot("sql_vindue");
    queries.close();

    // The reports as PDF pages (the preview of one is shot as well).
    mtest::WriteSampleReportTemplates(folder);
    tolva::TNetsSending sending2(dm);
    sending2.BuildAgreementsQuery();
    dm.TTempData->Insert();
    dm.TTempData->FieldByName(u"MemoTxt")
        ->SetAsString(u"Kvittering for modtaget fil\rAntal poster: 5");
    dm.TTempData->Post();
    dm.AddResultLogRow(u"1001", u"Betaling modtaget", u"INDBETALT",
                       1234 * rtl::CurrencyScale + 5000, tolva::Today());
    for (const tolva::TReportNumber& number : tolva::ReportNumbers) {
      if (number.Nr == tolva::AdviceFormReport) {
        dm.QueryOpk3->SetFiltered(false);
        dm.QueryOpk3->SetFilterText(u"Konto='1001'");
        dm.QueryOpk3->SetFiltered(true);
        dm.TStamOpl2->SetIndexName(u"KontoIdx");
        dm.TStamOpl2->FindKey({dataset::Variant(std::u16string(u"1001"))});
      }
      if (!reports.LoadNumberedReport(number.Nr)) continue;
      reports.Report.PrepareReport();
      reports.Report.ExportPdf(output + QStringLiteral("/rapport_%1.pdf").arg(number.Nr));
    }
    dm.QueryOpk3->SetFiltered(false);
    reports.LoadNumberedReport(110);
    reports.Report.PrepareReport();
    ShootDialog("rapport_110_forhaandsvisning", [&] { reports.Report.ShowPreparedReport(); });
    main.close();
    Shots = nullptr;
  }
  morvat::FinalizeComponents();
  return result;
}
