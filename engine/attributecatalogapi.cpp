// The ATTR1_ interface over the process-wide attribute catalogue (trace unit "attrcatalog").
#include "engine/attributecatalogapi.h"

#include <atomic>
#include <mutex>

#include "core/qvstatus.h"
#include "engine/attributecatalog.h"
#include "engine/attributecatalog_testing.h"
#include "platform/xsv/xsv.h"

// Each look-up passes through readyCatalog, which yields the shared catalogue only after the first
// load has ended, and otherwise answers 0. ATTR1_Initialize runs that load once and publishes its
// end through g_ready. A failed load is published too, leaving an empty catalogue in which nothing
// is found.
TRC_UNIT("attrcatalog", "1.1");

namespace {

// Construction on first use is thread-safe in C++ and does not depend on the initialisation order
// of other source files.
AttributeCatalog& processCatalog() {
  static auto* catalog = new AttributeCatalog;  // never freed: read at exit
  return *catalog;
}

std::once_flag g_loadOnce;
int g_loadResult = 1;
// Set once the load has finished: look-ups before it find nothing instead of reading a
// catalogue that another thread is still building.
std::atomic<bool> g_ready{false};
// 1 while hidden entries are allowed; ZPA_EXPORT_HIDDEN decides at the load.
std::atomic<short> g_allowHidden{1};
SVC1_Once g_initOnce;

void loadCatalog() {
  TRC_ENTRY("ATTR1_Initialize");
  const char* hidden = SVC1_GetEnv("ZPA_EXPORT_HIDDEN", "Y");
  // Only the first letter counts: "no" and "N" exclude hidden entries, while "0" or an unset
  // variable leaves them allowed.
  if (hidden && (hidden[0] == 'n' || hidden[0] == 'N')) g_allowHidden = 0;
  if (g_allowHidden)
    TRC(TRC_STATE, "Allow hidden attributes in export.\n");
  else
    TRC(TRC_STATE, "Excluding hidden attributes from export.\n");

  AttributeCatalog& catalog = processCatalog();
  // The null directory makes load take the path from ATTRLIB. Failure is recorded, not thrown, so
  // call_once counts the attempt as done and does not retry it.
  if (catalog.load(nullptr, g_allowHidden != 0) != 0) {
    TRC_ERR("Error building the attribute table\n");
    TRC_ERR("Output will have wrong headers\n");
    g_loadResult = 1;
    return;
  }
  // Walks the catalogue only when detail tracing is on; the index stays below entryCount, so entry
  // never returns null here.
  if (TRC_ON(TRC_DETAIL)) {
    for (int i = 0; i < catalog.entryCount(); ++i) {
      const AttributeRecord* r = catalog.entry(i);
      TRC1_Printf(&trc_entry_, __LINE__, "\"%s\"\n -     \"%s\" - \"%s\"\n -    \"%s\" - \"%s\" - \"%s\"",
                  r->fullName, r->attribute, r->group, r->appl, r->table, r->column);
    }
  }
  g_loadResult = 0;
}

void initializeOnce(void*) {
  ATTR1_Initialize();
}

// The acquire load pairs with the release store in ATTR1_Initialize: a thread that sees true also
// sees the finished indexes.
const AttributeCatalog* readyCatalog() {
  return g_ready.load(std::memory_order_acquire) ? &processCatalog() : nullptr;
}

}  // namespace

int ATTR1_Initialize() {
  // Concurrent callers wait here until the running load ends, so g_loadResult is settled before
  // anyone reads it.
  std::call_once(g_loadOnce, [] {
    loadCatalog();
    g_ready.store(true, std::memory_order_release);
  });
  return g_loadResult;
}

int ATTR1_GetTableColumn(const char* name, char* table, char* column) {
  const AttributeCatalog* c = readyCatalog();
  return c ? c->getTableColumn(name, table, column) : 0;
}

int ATTR1_GetApplTable(const char* group, char* appl, char* table) {
  const AttributeCatalog* c = readyCatalog();
  return c ? c->getApplTable(group, appl, table) : 0;
}

int ATTR1_GetAttributeName(const char* tableColumn, char* attribute, short* scale, short* precision) {
  const AttributeCatalog* c = readyCatalog();
  return c ? c->getAttributeName(tableColumn, attribute, scale, precision) : 0;
}

int ATTR1_GetAttributeTableName(const char* table, char* group, char* affinity) {
  const AttributeCatalog* c = readyCatalog();
  return c ? c->getAttributeTableName(table, group, affinity) : 0;
}

int ATTR1_GetEntryCount() {
  const AttributeCatalog* c = readyCatalog();
  return c ? c->entryCount() : 0;
}

int InitializeAttributes() {
  SVC1_InitializeOnce(&g_initOnce, &initializeOnce, nullptr, __FILE__, __LINE__);
  return QVX_Success;
}

// Initialising first uses up the once flag and sets g_ready; otherwise a later ATTR1_Initialize
// would load again. The second load rebuilds the catalogue in place, without a lock.
int ATTR1_ReloadForTesting() {
  ATTR1_Initialize();
  loadCatalog();
  return g_loadResult;
}

// Skips the g_ready test, so callers must make sure that no load is running.
const AttributeCatalog& ATTR1_Catalog() {
  return processCatalog();
}
