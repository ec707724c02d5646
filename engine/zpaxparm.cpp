// Exporter parameters (being built).
#include "zpaxparm.h"

QVExporterParameters::QVExporterParameters() = default;
QVExporterParameters::~QVExporterParameters() = default;
