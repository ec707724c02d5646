// The exporter makers by request type.
#include "server/exportertypes.h"

#include <atomic>

#include "engine/emailexporter.h"
#include "server/qalemailexporter.h"
#include "warehouse/qvodbcexporter.h"

namespace {

// The makers only allocate: an exporter works over the parameters it is given, and a null result
// is passed on to the caller.
QVDataExporter* makeEMailExporter(QVExporterParameters* parameters) {
  return QVNEW(QVEMailExporter, "QVEMailExporter", parameters);
}

QVDataExporter* makeODBCExporter(QVExporterParameters* parameters) {
  return QVNEW(QVODBCExporter, "QVODBCExporter", parameters);
}

QVDataExporter* makeQALEMailExporter(QVExporterParameters* parameters) {
  return QVNEW(QVQALEMailExporter, "QVQALEMailExporter", parameters);
}

// Each slot starts with its built-in maker and is atomic, so a maker can be replaced while
// exporterType reads it without a lock.
std::atomic<QVExporterMaker> g_email{makeEMailExporter};
std::atomic<QVExporterMaker> g_odbc{makeODBCExporter};
std::atomic<QVExporterMaker> g_qal{makeQALEMailExporter};

// Registration and lookup share this mapping, so both accept the same types: 3 has no slot, gets 1
// from registerExporterType and is "Erroneous" to exporterType.
std::atomic<QVExporterMaker>* slot(int type) {
  switch (type) {
    case QVRT_EMail:
      return &g_email;
    case QVRT_ODBC:
      return &g_odbc;
    case QVRT_QALEMail:
      return &g_qal;
    default:
      return nullptr;
  }
}

}  // namespace

int registerExporterType(int type, QVExporterMaker make) {
  auto* s = slot(type);
  if (!s) return 1;
  s->store(make, std::memory_order_release);
  return 0;
}

QVExporterTypeInfo exporterType(int type) {
  auto* s = slot(type);
  if (!s) return {"Erroneous", nullptr, false};
  const char* name = type == QVRT_EMail ? "Email" : type == QVRT_ODBC ? "ODBC" : "QAL Email";
  return {name, s->load(std::memory_order_acquire), true};
}
