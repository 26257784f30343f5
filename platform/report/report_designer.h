#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "platform/report/report_engine.h"
#include "platform/report/report_template.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGraphicsItem;
class QGraphicsScene;
class QGraphicsView;
class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace report {

// The report designer: a modal window on QGraphicsView that shows the
// template's bands one under the other at their heights, with their objects
// in place. The user adds and removes bands and objects, moves objects with
// the mouse and sizes them by their bottom right corner, and edits the
// selected object's text, field (from the attached datasets), font, size,
// alignment, frame, format and place, or the selected band's height, dataset
// and group; "Vis" previews the template filled from the attached datasets,
// "Gem" saves it to its file (checked first; a template that does not make
// sense is not saved). Closing with unsaved changes asks whether to save.
class TReportDesigner : public QDialog {
  Q_OBJECT

 public:
  TReportDesigner(TReportTemplate Template, QString FileName, const TReportDataSets& DataSets,
                  const TReportVariables& Variables, QWidget* Parent = nullptr);
  ~TReportDesigner() override;

  const TReportTemplate& Template() const { return FTemplate; }
  // Whether the template was saved at least once, and what was saved last
  // (what the file holds; later changes not saved are not in it).
  bool Saved() const { return FSaved; }
  const TReportTemplate& SavedTemplate() const { return FSavedTemplate; }
  bool Modified() const { return FModified; }

  // What the toolbar's buttons do, for the keyboard and for tests.
  int AddBand(TBandKind Kind);
  void RemoveBand();
  // Adds an object to the selected band (the first band when none is) and
  // selects it; -1 when there is no band.
  int AddObject(TObjectKind Kind);
  void RemoveObject();
  // Selects a band (Object -1) or an object in it.
  void Select(int Band, int Object = -1);
  int SelectedBand() const { return FBand; }
  int SelectedObject() const { return FObject; }
  // Inserts [Data."Field"] for the field chosen in the field list into the
  // selected object's text.
  void InsertField(const QString& FieldRef);
  bool Save();
  void ShowPreview();

  QGraphicsView* View() const { return FView; }
  // The graphics item of an object, null when there is none.
  QGraphicsItem* ObjectItem(int Band, int Object) const;
  // Scene units per millimetre.
  static constexpr double Scale = 4;

  // Called by the object items when the mouse has moved or sized one.
  void ObjectGeometryChanged(int Band, int Object, double Left, double Top, double Width,
                             double Height);

  // Esc, "Luk" and the window's close button: asks first when there are
  // unsaved changes.
  void reject() override;

 private:
  void BuildScene();
  void ShowProperties();
  void TakeProperties();
  void Changed();
  QStringList FieldRefs() const;
  bool AskToSave();

  TReportTemplate FTemplate;
  TReportTemplate FSavedTemplate;
  QString FFileName;
  const TReportDataSets& FDataSets;
  const TReportVariables& FVariables;
  bool FSaved = false;
  bool FModified = false;
  bool FShowing = false;
  bool FClosing = false;
  int FBand = -1;
  int FObject = -1;

  QGraphicsScene* FScene = nullptr;
  // The object items by band and object.
  std::vector<std::vector<QGraphicsItem*>> FObjectItems;
  QGraphicsView* FView = nullptr;
  QStackedWidget* FPanels = nullptr;
  // The band's panel.
  QLabel* FBandTitle = nullptr;
  QDoubleSpinBox* FBandHeight = nullptr;
  QComboBox* FBandData = nullptr;
  QComboBox* FBandGroup = nullptr;
  // The object's panel.
  QPlainTextEdit* FText = nullptr;
  QComboBox* FField = nullptr;
  QComboBox* FFontName = nullptr;
  QDoubleSpinBox* FFontSize = nullptr;
  QCheckBox* FBold = nullptr;
  QCheckBox* FItalic = nullptr;
  QCheckBox* FUnderline = nullptr;
  QComboBox* FAlign = nullptr;
  QCheckBox* FFrame = nullptr;
  QComboBox* FFormat = nullptr;
  QDoubleSpinBox* FLeft = nullptr;
  QDoubleSpinBox* FTop = nullptr;
  QDoubleSpinBox* FWidth = nullptr;
  QDoubleSpinBox* FHeight = nullptr;
};

// The Danish name of a band kind in the designer ("Data", "Sidehoved", ...).
QString BandKindCaption(TBandKind Kind);

}  // namespace report
