/*
 * Builds a window that edits the current row of the data source it is given. The constructor does
 * the whole job: it creates the edits and memos, binds them to the source by column name and
 * stacks them from top to bottom. The navigator shares that source, so a move with it changes the
 * row the fields show.
 */
#include "app/forms/sql_gen_edit_form.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/ui/data_controls.h"
#include "platform/ui/forms.h"
#include "platform/ui/navigator.h"

namespace tolva {

TSQLGenEditForm::TSQLGenEditForm(dataset::TDataSource& SqlAfg, QWidget* Parent)
    : QWidget(Parent, Qt::Window) {
  setObjectName(QStringLiteral("SQLGenEditForm"));
  setWindowTitle(QStringLiteral("SQL k\u00F8rsler til udskrifter"));
  ui::SetStayOnTop(this);
  ui::PlaceWhenShown(this, Parent);
  auto* layout = new QVBoxLayout(this);
  // Field is both the column bound and the object name. The two edits of a limit row therefore
  // carry the same object name, and a search by name can meet either.
  const auto edit = [&](const char16_t* Field, QWidget* Into) {
    auto* result = new ui::TDBEdit(Into);
    result->setObjectName(QString::fromUtf16(Field));
    result->SetDataSource(&SqlAfg);
    result->SetDataField(Field);
    return result;
  };
  const auto memo = [&](const char16_t* Field) {
    auto* result = new ui::TDBMemo(this);
    result->setObjectName(QString::fromUtf16(Field));
    result->SetDataSource(&SqlAfg);
    result->SetDataField(Field);
    return result;
  };

  auto* name = new QGridLayout();
  name->addWidget(new QLabel(QStringLiteral("Navn p\u00E5 rapport"), this), 0, 0);
  name->addWidget(edit(u"Navn", this), 0, 1);
  name->addWidget(new QLabel(QStringLiteral("Rapport"), this), 1, 0);
  name->addWidget(edit(u"RapportNavn", this), 1, 1);
  layout->addLayout(name);
  ui::TDBMemo* startText = memo(u"StartTekst");
  startText->setFixedHeight(80);
  layout->addWidget(startText);

  // Each limited column under its heading; both columns of a row show the
  // same field.
  auto* limits = new QGridLayout();
  limits->addWidget(new QLabel(QStringLiteral("Felt navn der afgr\u00E6nses p\u00E5"), this), 0, 1);
  limits->addWidget(new QLabel(QStringLiteral("Felt navn der vises p\u00E5"), this), 0, 2);
  const struct {
    const char* Caption;
    const char16_t* Field;
  } rows[] = {{"Dato afgr\u00E6nsning (*D)", u"PromptDato"},
              {"Afgr\u00E6nsning (*A1)", u"Prompt1"},
              {"Afgr\u00E6nsning (*A2)", u"Prompt2"}};
  // Row 0 holds the two headings, so the limits start at row 1.
  int row = 1;
  for (const auto& r : rows) {
    limits->addWidget(new QLabel(QString::fromUtf8(r.Caption), this), row, 0);
    limits->addWidget(edit(r.Field, this), row, 1);
    limits->addWidget(edit(r.Field, this), row, 2);
    ++row;
  }
  layout->addLayout(limits);
  // Stretch 1 hands the spare height to the statement when the window grows; the start text stays
  // at 80 pixels.
  layout->addWidget(memo(u"SQLTxt"), 1);
  FNavigator = new ui::TDBNavigator(this);
  FNavigator->SetDataSource(&SqlAfg);
  layout->addWidget(FNavigator);
  resize(640, 560);
}

}  // namespace tolva
