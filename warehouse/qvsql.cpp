// QVSQL: type-name table and driver limits.
#include "warehouse/qvsql.h"

#include "platform/xsv/xsv.h"

// Owns copies of the type names that the statement builder looks up by slot, where null means that
// the driver offers no such type.
TRC_UNIT("qvsql", "1.1");

QVSQL::QVSQL() = default;

QVSQL::~QVSQL() {
  freeTypeNames();
}

int QVSQL::initInstance() {
  TRC_ENTRY("QVSQL::initInstance");
  TRC_IN();
  TRC_OUT(0);
  return 0;
}

const char* QVSQL::getTypeName(int slot) const {
  return slot >= 0 && slot < kTypeSlots ? typeNames[slot] : nullptr;
}

int QVSQL::setTypeName(int slot, const char* name) {
  if (slot < 0 || slot >= kTypeSlots) return QVX_InvalidParameter;
  char* copy = nullptr;
  if (name) {
    // Copied before the old name is freed, so running out of memory leaves the slot as it was.
    copy = QVStrdup(name, this, __FILE__, __LINE__);
    if (!copy) return QVX_NoMemory;
  }
  if (typeNames[slot]) QVFree(typeNames[slot]);
  typeNames[slot] = copy;
  return 0;
}

void QVSQL::freeTypeNames() {
  for (auto& name : typeNames) {
    if (name) QVFree(name);
    // Cleared so that the destructor cannot free it again.
    name = nullptr;
  }
}
