/*
 * Edits a copy of a report template in a modal window. FTemplate is the one truth; the scene and
 * the property panel beside it are both filled from it. An edit in the panel goes through
 * TakeProperties and Changed into the template and rebuilds the scene, while a drag in the scene
 * goes through ObjectGeometryChanged and refreshes the panel. FBand and FObject hold the selection
 * as indexes, -1 for none, and FShowing keeps the panel from reading back what is being written to
 * it. Scene items must not be rebuilt from within their own mouse handlers.
 */
#include "platform/report/report_designer.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "platform/dataset/dataset.h"
#include "platform/report/prepared_report.h"
#include "platform/report/report_preview.h"
#include "platform/report/report_text.h"
#include "platform/ui/application.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace report {

namespace {

// Scene units per millimetre: sizes in the template are millimetres, those in the scene are
// multiplied by S.
constexpr double S = TReportDesigner::Scale;
// Scene units between two bands, for the band's caption.
constexpr double CaptionHeight = 18;
// The corner of an object that sizes it, in scene units.
constexpr double Grip = 8;

// The order here is the order of the menu "Nyt bånd"; a kind missing here would have no entry
// there and an empty caption.
constexpr std::pair<TBandKind, const char16_t*> BandCaptions[] = {
    {TBandKind::ReportTitle, u"Rapporttitel"}, {TBandKind::PageHeader, u"Sidehoved"},
    {TBandKind::GroupHeader, u"Gruppehoved"},  {TBandKind::MasterData, u"Data"},
    {TBandKind::GroupFooter, u"Gruppefod"},    {TBandKind::Summary, u"Opsummering"},
    {TBandKind::PageFooter, u"Sidefod"},
};
constexpr std::pair<TObjectKind, const char16_t*> ObjectCaptions[] = {
    {TObjectKind::Text, u"Tekst"},      {TObjectKind::Memo, u"Memo"},
    {TObjectKind::Line, u"Linje"},      {TObjectKind::Frame, u"Ramme"},
    {TObjectKind::Picture, u"Billede"},
};
// The place in this list is the numeric value of TAlign: ShowProperties and TakeProperties cast
// between the two.
const char16_t* const AlignCaptions[] = {u"Venstre", u"Centreret", u"Højre"};

// 12.3 becomes 24.6, then 25, then 12.5. A drag ends on this grid; numbers typed in the panel do
// not pass through here.
double Rounded(double Millimetres) {
  return std::round(Millimetres * 2) / 2;  // half millimetres
}

// A band's area: a click selects the band.
class TBandItem : public QGraphicsRectItem {
 public:
  TBandItem(TReportDesigner* Designer, int Band, const QRectF& Rect)
      : QGraphicsRectItem(Rect), FDesigner(Designer), FBand(Band) {
    setBrush(QColor(250, 250, 250));
    setPen(QPen(QColor(160, 160, 160), 0));
  }

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* Event) override {
    // The scene is not rebuilt by Select, so this item still exists when the call returns.
    FDesigner->Select(FBand, -1);
    Event->accept();
  }

 private:
  TReportDesigner* FDesigner;
  int FBand;
};

// An object: dragged to move it, its bottom right corner dragged to size it.
class TObjectItem : public QGraphicsRectItem {
 public:
  // The object's place is the item's position, relative to Parent, the band; the rectangle itself
  // starts at 0,0. At least 2 units each way leave a line of height 0 something to press. FSource
  // is a copy, so painting does not depend on the template's vectors.
  TObjectItem(TReportDesigner* Designer, int Band, int Object, const TReportObject& Source,
              QGraphicsItem* Parent)
      : QGraphicsRectItem(0, 0, std::max(Source.Width * S, 2.0), std::max(Source.Height * S, 2.0),
                          Parent),
        FDesigner(Designer),
        FBand(Band),
        FObject(Object),
        FSource(Source) {
    setPos(Source.Left * S, Source.Top * S);
    // Without ItemSendsGeometryChanges Qt would not call itemChange for a move, and objects could
    // leave the band at the top and left.
    setFlags(ItemIsMovable | ItemIsSelectable | ItemSendsGeometryChanges);
  }

 protected:
  void paint(QPainter* Painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    const QRectF r = rect();
    Painter->setPen(QPen(isSelected() ? QColor(0, 90, 200) : QColor(190, 190, 190), 0,
                         isSelected() ? Qt::SolidLine : Qt::DotLine));
    Painter->setBrush(Qt::NoBrush);
    Painter->drawRect(r);
    Painter->setPen(QPen(Qt::black, 0));
    switch (FSource.Kind) {
      case TObjectKind::Line:
        Painter->drawLine(QPointF(0, 0), QPointF(FSource.Width * S, FSource.Height * S));
        break;
      case TObjectKind::Frame:
        Painter->drawRect(r);
        break;
      case TObjectKind::Picture:
        // The file's path elided in its middle: its name stays in view.
        Painter->drawText(r, Qt::AlignCenter,
                          QStringLiteral("Billede\n") +
                              Painter->fontMetrics().elidedText(FSource.Text, Qt::ElideMiddle,
                                                                static_cast<int>(r.width()) - 4));
        break;
      case TObjectKind::Text:
      case TObjectKind::Memo: {
        QFont font(FSource.Font.Name);
        // Points to millimetres to scene units: 10 pt are 10 * 25.4 / 72 = 3.53 mm, times S.
        // setPixelSize demands more than 0, hence the lower bound.
        font.setPixelSize(std::max(1, static_cast<int>(FSource.Font.Size * 25.4 / 72 * S)));
        font.setBold(FSource.Font.Bold);
        font.setItalic(FSource.Font.Italic);
        font.setUnderline(FSource.Font.Underline);
        Painter->setFont(font);
        int align = FSource.Align == TAlign::Right    ? Qt::AlignRight
                    : FSource.Align == TAlign::Center ? Qt::AlignHCenter
                                                      : Qt::AlignLeft;
        Painter->drawText(r.adjusted(2, 0, -2, 0), align | Qt::AlignTop | Qt::TextWordWrap,
                          FSource.Text);
        if (FSource.Frame) Painter->drawRect(r);
        break;
      }
    }
    if (isSelected())
      Painter->fillRect(QRectF(r.right() - Grip / 2, r.bottom() - Grip / 2, Grip / 2, Grip / 2),
                        QColor(0, 90, 200));
  }

  QVariant itemChange(GraphicsItemChange Change, const QVariant& Value) override {
    // The value returned takes the place of the one proposed: (-3, 12) becomes (0, 12). There is
    // no limit to the right or below, so an object may hang out of its band.
    if (Change == ItemPositionChange) {
      QPointF p = Value.toPointF();
      return QPointF(std::max(0.0, p.x()), std::max(0.0, p.y()));
    }
    return QGraphicsRectItem::itemChange(Change, Value);
  }

  void mousePressEvent(QGraphicsSceneMouseEvent* Event) override {
    FDesigner->Select(FBand, FObject);
    setSelected(true);
    const QRectF r = rect();
    FSizing = Event->pos().x() >= r.right() - Grip && Event->pos().y() >= r.bottom() - Grip;
    FMoved = false;
    // Qt's own handler would start a move, so it is left out. An accepted press makes this item
    // the receiver of the moves and the release that follow.
    if (FSizing) {
      Event->accept();
      return;
    }
    QGraphicsRectItem::mousePressEvent(Event);
  }

  void mouseMoveEvent(QGraphicsSceneMouseEvent* Event) override {
    FMoved = true;
    if (FSizing) {
      prepareGeometryChange();
      setRect(0, 0, std::max(Event->pos().x(), 2.0), std::max(Event->pos().y(), 2.0));
      return;
    }
    QGraphicsRectItem::mouseMoveEvent(Event);
  }

  void mouseReleaseEvent(QGraphicsSceneMouseEvent* Event) override {
    if (!FSizing) QGraphicsRectItem::mouseReleaseEvent(Event);
    // A click without a move must neither round the object's numbers nor mark the template as
    // changed.
    if (FMoved) {
      // A flat line is drawn 2 units high though its Height may be 0. Unless it was pulled taller,
      // the stored height is handed back, or a mere move would give the line a slope.
      const bool flat = FSource.Kind == TObjectKind::Line;
      // The call ends in the panel at most and never in BuildScene, which would delete this item
      // before the two flags below are reset.
      FDesigner->ObjectGeometryChanged(
          FBand, FObject, Rounded(pos().x() / S), Rounded(pos().y() / S),
          Rounded(rect().width() / S),
          flat && rect().height() <= 2.0 ? FSource.Height : Rounded(rect().height() / S));
    }
    FSizing = false;
    FMoved = false;
  }

 private:
  TReportDesigner* FDesigner;
  int FBand;
  int FObject;
  TReportObject FSource;
  bool FSizing = false;
  bool FMoved = false;
};

QDoubleSpinBox* MillimetreBox(QWidget* Parent, const char* Name) {
  auto* box = new QDoubleSpinBox(Parent);
  box->setObjectName(QLatin1String(Name));
  box->setRange(0, 1000);
  box->setDecimals(1);
  box->setSingleStep(0.5);
  box->setSuffix(QStringLiteral(" mm"));
  return box;
}

}  // namespace

QString BandKindCaption(TBandKind Kind) {
  for (const auto& [kind, caption] : BandCaptions)
    if (kind == Kind) return QString::fromUtf16(caption);
  return {};
}

TReportDesigner::TReportDesigner(TReportTemplate Template, QString FileName,
                                 const TReportDataSets& DataSets, const TReportVariables& Variables,
                                 QWidget* Parent)
    : QDialog(Parent),
      FTemplate(std::move(Template)),
      FFileName(std::move(FileName)),
      FDataSets(DataSets),
      FVariables(Variables) {
  setWindowTitle(QStringLiteral("Rapportdesign - ") + FFileName);
  setModal(true);
  resize(1200, 850);
  auto* layout = new QVBoxLayout(this);
  auto* tools = new QToolBar(this);
  layout->addWidget(tools);
  auto* body = new QHBoxLayout;
  layout->addLayout(body, 1);
  FScene = new QGraphicsScene(this);
  FView = new QGraphicsView(FScene, this);
  FView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  body->addWidget(FView, 1);
  FPanels = new QStackedWidget(this);
  FPanels->setMinimumWidth(320);
  body->addWidget(FPanels);

  // The slot runs inside ui::Guarded because an exception must not pass through Qt's event
  // handling.
  auto add = [&](const QString& Text, auto Slot) {
    QAction* action = tools->addAction(Text);
    connect(action, &QAction::triggered, this, [Slot] { ui::Guarded(Slot); });
    return action;
  };
  auto* bandButton = new QToolButton(tools);
  bandButton->setText(QStringLiteral("Nyt bånd"));
  bandButton->setPopupMode(QToolButton::InstantPopup);
  auto* bandMenu = new QMenu(bandButton);
  for (const auto& [kind, caption] : BandCaptions) {
    const TBandKind k = kind;
    connect(bandMenu->addAction(QString::fromUtf16(caption)), &QAction::triggered, this,
            [this, k] { ui::Guarded([&] { AddBand(k); }); });
  }
  bandButton->setMenu(bandMenu);
  tools->addWidget(bandButton);
  add(QStringLiteral("Slet bånd"), [this] { RemoveBand(); });
  tools->addSeparator();
  for (const auto& [kind, caption] : ObjectCaptions) {
    const TObjectKind k = kind;
    add(QString::fromUtf16(caption), [this, k] { AddObject(k); });
  }
  add(QStringLiteral("Slet objekt"), [this] { RemoveObject(); });
  tools->addSeparator();
  add(QStringLiteral("Vis"), [this] { ShowPreview(); });
  add(QStringLiteral("Gem"), [this] { Save(); })->setShortcut(QKeySequence::Save);
  add(QStringLiteral("Luk"), [this] { reject(); });

  // The panel of nothing selected, of a band and of an object.
  FPanels->addWidget(new QLabel(QStringLiteral("Vælg et bånd eller et objekt."), FPanels));
  // ShowProperties picks a page by number: the label above is 0, this panel 1, the object's panel
  // 2. The order of adding them has to match.
  auto* bandPanel = new QWidget(FPanels);
  auto* bandForm = new QFormLayout(bandPanel);
  FBandTitle = new QLabel(bandPanel);
  bandForm->addRow(FBandTitle);
  FBandHeight = MillimetreBox(bandPanel, "BandHeight");
  bandForm->addRow(QStringLiteral("Højde"), FBandHeight);
  FBandData = new QComboBox(bandPanel);
  FBandData->setObjectName(QStringLiteral("BandDataSet"));
  // Editable, so that setCurrentText can show a name from the template that is not in the list; a
  // fixed list would ignore it.
  FBandData->setEditable(true);
  bandForm->addRow(QStringLiteral("Datasæt"), FBandData);
  FBandGroup = new QComboBox(bandPanel);
  FBandGroup->setObjectName(QStringLiteral("BandGroup"));
  FBandGroup->setEditable(true);
  bandForm->addRow(QStringLiteral("Gruppe"), FBandGroup);
  FPanels->addWidget(bandPanel);

  auto* objectPanel = new QWidget(FPanels);
  auto* form = new QFormLayout(objectPanel);
  FText = new QPlainTextEdit(objectPanel);
  FText->setObjectName(QStringLiteral("Text"));
  form->addRow(QStringLiteral("Tekst"), FText);
  FField = new QComboBox(objectPanel);
  FField->setObjectName(QStringLiteral("Field"));
  auto* insert = new QPushButton(QStringLiteral("Indsæt felt"), objectPanel);
  insert->setObjectName(QStringLiteral("InsertField"));
  auto* fieldRow = new QHBoxLayout;
  fieldRow->addWidget(FField, 1);
  fieldRow->addWidget(insert);
  form->addRow(QStringLiteral("Felt"), fieldRow);
  FFontName = new QComboBox(objectPanel);
  FFontName->setObjectName(QStringLiteral("FontName"));
  FFontName->setEditable(true);
  FFontName->addItems(
      {QStringLiteral("Arial"), QStringLiteral("Times New Roman"), QStringLiteral("Courier New")});
  form->addRow(QStringLiteral("Skrift"), FFontName);
  FFontSize = new QDoubleSpinBox(objectPanel);
  FFontSize->setObjectName(QStringLiteral("FontSize"));
  FFontSize->setRange(1, 200);
  FFontSize->setDecimals(1);
  form->addRow(QStringLiteral("Størrelse"), FFontSize);
  FBold = new QCheckBox(QStringLiteral("Fed"), objectPanel);
  FItalic = new QCheckBox(QStringLiteral("Kursiv"), objectPanel);
  FUnderline = new QCheckBox(QStringLiteral("Understreget"), objectPanel);
  auto* styleRow = new QHBoxLayout;
  styleRow->addWidget(FBold);
  styleRow->addWidget(FItalic);
  styleRow->addWidget(FUnderline);
  form->addRow(QString(), styleRow);
  FAlign = new QComboBox(objectPanel);
  FAlign->setObjectName(QStringLiteral("Align"));
  for (const char16_t* caption : AlignCaptions)
    FAlign->addItem(QString::fromUtf16(caption));
  form->addRow(QStringLiteral("Justering"), FAlign);
  FFrame = new QCheckBox(QStringLiteral("Ramme om teksten"), objectPanel);
  FFrame->setObjectName(QStringLiteral("Frame"));
  form->addRow(QString(), FFrame);
  FFormat = new QComboBox(objectPanel);
  FFormat->setObjectName(QStringLiteral("Format"));
  FFormat->setEditable(true);
  FFormat->addItems({QString(), QStringLiteral("###,###,##0.00"), QStringLiteral("dd.mm.yyyy")});
  form->addRow(QStringLiteral("Format"), FFormat);
  FLeft = MillimetreBox(objectPanel, "Left");
  FTop = MillimetreBox(objectPanel, "Top");
  FWidth = MillimetreBox(objectPanel, "Width");
  FHeight = MillimetreBox(objectPanel, "Height");
  form->addRow(QStringLiteral("Venstre"), FLeft);
  form->addRow(QStringLiteral("Top"), FTop);
  form->addRow(QStringLiteral("Bredde"), FWidth);
  form->addRow(QStringLiteral("Højde"), FHeight);
  FPanels->addWidget(objectPanel);

  // The lists are filled before their signals are connected. Adding the first item makes it the
  // current text, which would otherwise reach TakeProperties.
  const QStringList fields = FieldRefs();
  FField->addItems(fields);
  FBandGroup->addItems(fields);
  FBandData->addItems(FDataSets.Names());

  // One slot for the property widgets: it reads the whole panel again. While ShowProperties fills
  // the widgets their signals arrive here too and are ignored.
  auto take = [this] {
    if (!FShowing) ui::Guarded([this] { TakeProperties(); });
  };
  for (QDoubleSpinBox* box : {FBandHeight, FFontSize, FLeft, FTop, FWidth, FHeight})
    connect(box, &QDoubleSpinBox::valueChanged, this, take);
  for (QComboBox* box : {FBandData, FBandGroup, FFontName, FFormat})
    connect(box, &QComboBox::currentTextChanged, this, take);
  connect(FAlign, &QComboBox::currentIndexChanged, this, take);
  for (QCheckBox* box : {FBold, FItalic, FUnderline, FFrame})
    connect(box, &QCheckBox::toggled, this, take);
  connect(FText, &QPlainTextEdit::textChanged, this, take);
  connect(insert, &QPushButton::clicked, this,
          [this] { ui::Guarded([this] { InsertField(FField->currentText()); }); });

  BuildScene();
  ShowProperties();
}

TReportDesigner::~TReportDesigner() = default;

QStringList TReportDesigner::FieldRefs() const {
  QStringList refs;
  for (const QString& name : FDataSets.Names()) {
    dataset::TDataSet* data = FDataSets.Find(name);
    if (data == nullptr) continue;
    for (int i = 0; i < data->FieldCount(); ++i)
      refs.append(FieldRefText(name, ui::QStr(data->Fields()[i]->FieldName())));
  }
  return refs;
}

// Draws the whole template anew and restores the selection from FBand and FObject. The old items
// are deleted, so the panel and the toolbar may lead here, but an item's event may not.
void TReportDesigner::BuildScene() {
  // Emptied before the scene, since clear() deletes the items these pointers lead to.
  FObjectItems.clear();
  FScene->clear();
  const double width =
      (FTemplate.Page.Width - FTemplate.Page.LeftMargin - FTemplate.Page.RightMargin) * S;
  double y = 0;
  for (int b = 0; b < static_cast<int>(FTemplate.Bands.size()); ++b) {
    const TReportBand& band = FTemplate.Bands[static_cast<std::size_t>(b)];
    QString caption = BandKindCaption(band.Kind);
    if (band.Kind == TBandKind::MasterData) caption += QStringLiteral(": ") + band.DataSet;
    if (band.Kind == TBandKind::GroupHeader) caption += QStringLiteral(": ") + band.Group;
    auto* label = FScene->addSimpleText(caption);
    label->setPos(0, y + 2);
    if (b == FBand && FObject < 0) label->setBrush(QColor(0, 90, 200));
    // A first band of 10 mm starts at 18, and the next at 18 + 10 * S + 18. The least height of 4
    // units leaves an empty band something to click.
    y += CaptionHeight;
    auto* item = new TBandItem(this, b, QRectF(0, 0, width, std::max(band.Height * S, 4.0)));
    item->setPos(0, y);
    if (b == FBand && FObject < 0) item->setPen(QPen(QColor(0, 90, 200), 2));
    FScene->addItem(item);
    // A list is added for a band without objects too, so that the index here equals the one in the
    // template.
    FObjectItems.emplace_back();
    for (int o = 0; o < static_cast<int>(band.Objects.size()); ++o) {
      auto* object = new TObjectItem(this, b, o, band.Objects[static_cast<std::size_t>(o)], item);
      if (b == FBand && o == FObject) object->setSelected(true);
      FObjectItems.back().push_back(object);
    }
    y += std::max(band.Height * S, 4.0);
  }
  FScene->setSceneRect(QRectF(-10, -10, width + 40, y + 40));
}

QGraphicsItem* TReportDesigner::ObjectItem(int Band, int Object) const {
  if (Band < 0 || Band >= static_cast<int>(FObjectItems.size())) return nullptr;
  const auto& items = FObjectItems[static_cast<std::size_t>(Band)];
  return Object >= 0 && Object < static_cast<int>(items.size())
             ? items[static_cast<std::size_t>(Object)]
             : nullptr;
}

// Indexes out of range become -1, so FBand and FObject can then be used on the template without a
// check. Called from the items' press handlers, hence no BuildScene here.
void TReportDesigner::Select(int Band, int Object) {
  const int bands = static_cast<int>(FTemplate.Bands.size());
  FBand = Band >= 0 && Band < bands ? Band : -1;
  FObject = -1;
  if (FBand >= 0 && Object >= 0 &&
      Object < static_cast<int>(FTemplate.Bands[static_cast<std::size_t>(FBand)].Objects.size()))
    FObject = Object;
  for (QGraphicsItem* item : FScene->selectedItems())
    if (item != ObjectItem(FBand, FObject)) item->setSelected(false);
  if (QGraphicsItem* item = ObjectItem(FBand, FObject)) item->setSelected(true);
  ShowProperties();
}

void TReportDesigner::ShowProperties() {
  // The setters below emit the signals of an edit. Without the flag the first of them would start
  // TakeProperties, which would write values left from the former selection into the new one.
  FShowing = true;
  if (FBand < 0) {
    FPanels->setCurrentIndex(0);
  } else if (FObject < 0) {
    const TReportBand& band = FTemplate.Bands[static_cast<std::size_t>(FBand)];
    FPanels->setCurrentIndex(1);
    FBandTitle->setText(BandKindCaption(band.Kind));
    FBandHeight->setValue(band.Height);
    FBandData->setEnabled(band.Kind == TBandKind::MasterData);
    FBandData->setCurrentText(band.DataSet);
    FBandGroup->setEnabled(band.Kind == TBandKind::GroupHeader);
    FBandGroup->setCurrentText(band.Group);
  } else {
    const TReportObject& o =
        FTemplate.Bands[static_cast<std::size_t>(FBand)].Objects[static_cast<std::size_t>(FObject)];
    FPanels->setCurrentIndex(2);
    // Setting the text moves the cursor to the start and empties the undo history, so it is left
    // alone when unchanged, as after a drag of the object being edited.
    if (FText->toPlainText() != o.Text) {
      FText->setPlainText(o.Text);
      FText->moveCursor(QTextCursor::End);  // a field goes after the text
    }
    FFontName->setCurrentText(o.Font.Name);
    FFontSize->setValue(o.Font.Size);
    FBold->setChecked(o.Font.Bold);
    FItalic->setChecked(o.Font.Italic);
    FUnderline->setChecked(o.Font.Underline);
    FAlign->setCurrentIndex(static_cast<int>(o.Align));
    FFrame->setChecked(o.Frame);
    FFormat->setCurrentText(o.Format);
    FLeft->setValue(o.Left);
    FTop->setValue(o.Top);
    FWidth->setValue(o.Width);
    FHeight->setValue(o.Height);
  }
  FShowing = false;
}

// Reads the panel as a whole, whichever widget changed. ShowProperties is not called back, so the
// widget being typed in keeps its cursor.
void TReportDesigner::TakeProperties() {
  if (FBand < 0) return;
  TReportBand& band = FTemplate.Bands[static_cast<std::size_t>(FBand)];
  if (FObject < 0) {
    band.Height = FBandHeight->value();
    if (band.Kind == TBandKind::MasterData) band.DataSet = FBandData->currentText();
    if (band.Kind == TBandKind::GroupHeader) band.Group = FBandGroup->currentText();
  } else {
    TReportObject& o = band.Objects[static_cast<std::size_t>(FObject)];
    o.Text = FText->toPlainText();
    // An emptied font box keeps the former name, which covers the moment between clearing the box
    // and typing the new one.
    o.Font.Name =
        FFontName->currentText().trimmed().isEmpty() ? o.Font.Name : FFontName->currentText();
    o.Font.Size = FFontSize->value();
    o.Font.Bold = FBold->isChecked();
    o.Font.Italic = FItalic->isChecked();
    o.Font.Underline = FUnderline->isChecked();
    // currentIndex() is -1 when nothing is chosen; clamping makes that 0 and keeps the cast within
    // the three captions.
    o.Align = static_cast<TAlign>(std::clamp(FAlign->currentIndex(), 0, 2));
    o.Frame = FFrame->isChecked();
    o.Format = FFormat->currentText();
    o.Left = FLeft->value();
    o.Top = FTop->value();
    o.Width = FWidth->value();
    o.Height = FHeight->value();
  }
  Changed();
}

void TReportDesigner::Changed() {
  FModified = true;
  BuildScene();
}

void TReportDesigner::ObjectGeometryChanged(int Band, int Object, double Left, double Top,
                                            double Width, double Height) {
  if (Band < 0 || Band >= static_cast<int>(FTemplate.Bands.size())) return;
  auto& objects = FTemplate.Bands[static_cast<std::size_t>(Band)].Objects;
  if (Object < 0 || Object >= static_cast<int>(objects.size())) return;
  TReportObject& o = objects[static_cast<std::size_t>(Object)];
  o.Left = Left;
  o.Top = Top;
  o.Width = Width;
  o.Height = Height;
  // Not through Changed(): that rebuilds the scene and would delete the item whose release handler
  // is still running.
  FModified = true;
  // The item shows the new place already; only the panel follows.
  if (Band == FBand && Object == FObject) ShowProperties();
}

// Finds the place that fits the kind, inserts the band there and selects it. Returns its index, or
// -1 after a message when the band is refused and the template stays unchanged.
int TReportDesigner::AddBand(TBandKind Kind) {
  auto& bands = FTemplate.Bands;
  const int count = static_cast<int>(bands.size());
  auto indexOf = [&](TBandKind K) {
    for (int i = 0; i < count; ++i)
      if (bands[static_cast<std::size_t>(i)].Kind == K) return i;
    return -1;
  };
  // The master band of the selected section, or the first one.
  auto master = [&] {
    // Group headers stand before their data band, so the search goes down across headers: in page
    // header, group header, data, group footer, a selection at 1 finds 2.
    if (FBand >= 0)
      for (int i = FBand; i < count; ++i) {
        const TBandKind k = bands[static_cast<std::size_t>(i)].Kind;
        if (k == TBandKind::MasterData) return i;
        if (k != TBandKind::GroupHeader) break;
      }
    // Footers stand after it: from 3 in the same example the search goes up to 2. From the page
    // header at 0 both searches stop at once and the first data band is taken.
    if (FBand >= 0)
      for (int i = FBand; i >= 0; --i) {
        const TBandKind k = bands[static_cast<std::size_t>(i)].Kind;
        if (k == TBandKind::MasterData) return i;
        if (k != TBandKind::GroupFooter) break;
      }
    return indexOf(TBandKind::MasterData);
  };
  int at = count;
  TReportBand band;
  band.Kind = Kind;
  switch (Kind) {
    case TBandKind::ReportTitle:
    case TBandKind::PageHeader:
    case TBandKind::PageFooter:
    case TBandKind::Summary:
      if (indexOf(Kind) >= 0) {
        ui::MessageDlg(QStringLiteral("Rapporten har allerede et bånd af denne slags."),
                       ui::mtWarning, {ui::mbOK});
        return -1;
      }
      if (Kind == TBandKind::ReportTitle) at = 0;
      // Without a title indexOf gives -1 and the header goes to 0, the top.
      if (Kind == TBandKind::PageHeader) at = indexOf(TBandKind::ReportTitle) + 1;
      if (Kind == TBandKind::Summary && indexOf(TBandKind::PageFooter) >= 0)
        at = indexOf(TBandKind::PageFooter);
      break;
    case TBandKind::MasterData:
      // Before whichever of the two comes first: with title, data, summary and page footer, at
      // goes from 4 to 3 and then to 2.
      for (TBandKind k : {TBandKind::PageFooter, TBandKind::Summary})
        if (indexOf(k) >= 0) at = std::min(at, indexOf(k));
      band.DataSet = FDataSets.Names().value(0);
      band.Height = 5;
      break;
    case TBandKind::GroupHeader: {
      const int m = master();
      at = m >= 0 ? m : count;
      if (m >= 0) {
        const QString data = bands[static_cast<std::size_t>(m)].DataSet;
        // Suggests the first field of the band's own dataset. The dot in the comparison keeps
        // "Data" from matching a field of "Data2".
        for (const QString& ref : FieldRefs())
          if (ref.startsWith(data + u'.', Qt::CaseInsensitive)) {
            band.Group = ref;
            break;
          }
      }
      band.Height = 8;
      break;
    }
    case TBandKind::GroupFooter: {
      const int m = master();
      if (m < 0) {
        ui::MessageDlg(QStringLiteral("Gruppefoden skal stå efter et databånd."), ui::mtWarning,
                       {ui::mbOK});
        return -1;
      }
      // Goes after the footers that already follow the data band.
      at = m + 1;
      while (at < count && bands[static_cast<std::size_t>(at)].Kind == TBandKind::GroupFooter)
        ++at;
      band.Height = 8;
      break;
    }
  }
  bands.insert(bands.begin() + at, std::move(band));
  // The selection is set before Changed(), since BuildScene marks the band by it.
  FBand = at;
  FObject = -1;
  Changed();
  ShowProperties();
  return at;
}

void TReportDesigner::RemoveBand() {
  if (FBand < 0) return;
  FTemplate.Bands.erase(FTemplate.Bands.begin() + FBand);
  // The band that moved up is selected next. After removing the last of three, 2 becomes 1; after
  // removing the only one, 0 becomes -1, nothing selected.
  FBand = std::min(FBand, static_cast<int>(FTemplate.Bands.size()) - 1);
  FObject = -1;
  Changed();
  ShowProperties();
}

int TReportDesigner::AddObject(TObjectKind Kind) {
  if (FTemplate.Bands.empty()) return -1;
  if (FBand < 0) FBand = 0;
  TReportObject o;
  o.Kind = Kind;
  switch (Kind) {
    case TObjectKind::Text:
      o.Text = QStringLiteral("Tekst");
      break;
    case TObjectKind::Memo:
      o.Width = 80;
      o.Height = 10;
      o.Text = QStringLiteral("Memo");
      break;
    case TObjectKind::Line:
      o.Width = 50;
      o.Height = 0;
      break;
    case TObjectKind::Frame:
      o.Height = 10;
      break;
    case TObjectKind::Picture:
      o.Width = 30;
      o.Height = 20;
      break;
  }
  auto& objects = FTemplate.Bands[static_cast<std::size_t>(FBand)].Objects;
  objects.push_back(o);
  FObject = static_cast<int>(objects.size()) - 1;
  Changed();
  ShowProperties();
  return FObject;
}

void TReportDesigner::RemoveObject() {
  if (FBand < 0 || FObject < 0) return;
  auto& objects = FTemplate.Bands[static_cast<std::size_t>(FBand)].Objects;
  // The objects behind it move down by one, so the items on the scene carry wrong indexes until
  // Changed() has rebuilt them.
  objects.erase(objects.begin() + FObject);
  FObject = -1;
  Changed();
  ShowProperties();
}

void TReportDesigner::InsertField(const QString& FieldRef) {
  if (FBand < 0 || FObject < 0 || FieldRef.isEmpty()) return;
  // Goes into the text box, whose textChanged signal leads to TakeProperties, which stores it.
  // Data.Name is written as [Data.Name], at the cursor.
  FText->insertPlainText(u'[' + FieldRef + u']');
}

bool TReportDesigner::Save() {
  bool saved = false;
  ui::Guarded([&] {
    // Checked before the file is touched. When either call raises, saved stays false and FModified
    // is not cleared.
    CheckTemplate(FTemplate, FFileName);
    SaveTemplate(FTemplate, FFileName);
    saved = true;
  });
  if (saved) {
    FSaved = true;
    // A copy of what is in the file; edits made after this do not reach it.
    FSavedTemplate = FTemplate;
    FModified = false;
  }
  return saved;
}

void TReportDesigner::ShowPreview() {
  ui::Guarded([&] {
    // Made from the template as it stands, saved or not. It is declared before the dialog that
    // reads it and so outlives it.
    const TPreparedReport prepared = PrepareReport(FTemplate, FFileName, FDataSets, FVariables);
    TPreviewDialog preview(prepared, {}, this);
    preview.exec();
  });
}

// True means that the window may close. A save that fails counts as no, so the changes are not
// lost.
bool TReportDesigner::AskToSave() {
  if (!FModified) return true;
  switch (ui::MessageDlg(QStringLiteral("Gem ændringerne i rapporten?"), ui::mtConfirmation,
                         {ui::mbYes, ui::mbNo, ui::mbCancel})) {
    case ui::mrYes:
      return Save();
    case ui::mrNo:
      return true;
    default:
      return false;
  }
}

// Escape and the window's close button end here as well as "Luk". Once closing was agreed to,
// FClosing lets a further call through without asking again.
void TReportDesigner::reject() {
  if (FClosing || AskToSave()) {
    FClosing = true;
    QDialog::reject();
  }
}

}  // namespace report
