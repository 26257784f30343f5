#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "platform/report/prepared_report.h"
#include "platform/report/report_template.h"

namespace dataset {
class TDataSet;
}

namespace report {

// The datasets of a report by name (names without regard to case). A
// dataset is only borrowed: its owner keeps it alive while it is attached.
class TReportDataSets {
 public:
  // Attaches DataSet under Name, in place of one of that name.
  void Attach(const QString& Name, dataset::TDataSet* DataSet);
  void Detach(const QString& Name);
  void Clear() { FItems.clear(); }
  dataset::TDataSet* Find(const QString& Name) const;
  QStringList Names() const;

 private:
  std::vector<std::pair<QString, dataset::TDataSet*>> FItems;
};

// Variables of texts ([WPath]) by name, without regard to case.
class TReportVariables {
 public:
  void Set(const QString& Name, const QString& Value);
  // Null when there is no such variable.
  const QString* Find(const QString& Name) const;

 private:
  std::vector<std::pair<QString, QString>> FItems;
};

// The one layout pass: the template filled from the datasets into pages of
// positioned items. Before any record is read, every dataset, field and
// variable that the template names is looked up; an unknown one, a missing
// picture or a sum over a field that is not a number raises EReportError
// naming TemplateName and the item. The report title comes first on the
// first page, the page header at the top of every page, the page footer at
// the bottom; each master data band prints the records of its dataset from
// the first, with its groups' headers and footers where the group's field
// changes; the summary follows the last data. A band that does not fit on
// the page goes to the next one; a band taller than a page (a long memo)
// runs on over as many pages as it needs. Datasets stand on their last
// record afterwards.
TPreparedReport PrepareReport(const TReportTemplate& Template, const QString& TemplateName,
                              const TReportDataSets& DataSets, const TReportVariables& Variables);

}  // namespace report
