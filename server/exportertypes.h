// The exporters an export request can ask for, by request type: 1 e-mail ("Email"),
// 2 warehouse ("ODBC"), 6 QAL e-mail ("QAL Email"). The built-in makers are the defaults;
// tests install their own. A type without a maker is refused with 75 and a trace, any
// other type is "Erroneous" (24).
#pragma once

class QVDataExporter;
class QVExporterParameters;

enum QVExportRequestType : int {
  QVRT_EMail = 1,
  QVRT_ODBC = 2,
  QVRT_Immediate = 3,  // skips the queue check at create (and then has no exporter)
  QVRT_QALEMail = 6,
};

// Makes an exporter over the request's parameters (which the request keeps owning), or
// null when memory is exhausted.
typedef QVDataExporter* (*QVExporterMaker)(QVExporterParameters* parameters);

// Installs (or, with null, removes) the maker of a type. Returns 0, or 1 for a type
// other than 1, 2 and 6.
int registerExporterType(int type, QVExporterMaker make);

struct QVExporterTypeInfo {
  const char* name;      // "Email", "ODBC", "QAL Email" or "Erroneous"
  QVExporterMaker make;  // null: not available in this build (or an unknown type)
  bool known;            // type 1, 2 or 6
};
QVExporterTypeInfo exporterType(int type);
