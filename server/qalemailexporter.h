// QVQALEMailExporter: the e-mail exporter of "QAL Email" export requests. It mails the
// request's rows to the QAL address with the QAL customer identifier, keeping only the
// columns that the QAL column edit list ("zpaqal.col") names.
#pragma once

#include <atomic>

#include "engine/emailexporter.h"

class ColumnEditList;

// The QAL column edit list read at the QAL task's set-up; null when there is none. Set
// once and kept for the life of the process: the set-up runs while the RPC server already
// takes requests, and an export of a QAL e-mail request may still use the list while the
// server shuts down.
extern std::atomic<ColumnEditList*> TheQALColumnList;

class QVQALEMailExporter : public QVEMailExporter {
 public:
  explicit QVQALEMailExporter(QVExporterParameters* parms);

  // The routes are ignored: the server is ZPA_SMTPSERVER and the originator the customer
  // identifier. Without a customer identifier: "QAL Customer ID Not Set" on standard
  // output and 78.
  int extractRouteParameters(ZPA_VarChar* route1, ZPA_VarChar* route2, ZPA_VarChar* route3,
                             ZPA_VarChar* route4, ZPA_VarChar* route5, ZPA_VarChar* route6,
                             ZPA_VarChar* route7, ZPA_VarChar* route8) override;
  // Does nothing: the target comes from the settings alone. 0.
  virtual int specifyTarget();
  using QVEMailExporter::specifyTarget;
};
