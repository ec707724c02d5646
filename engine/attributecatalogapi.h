// The attribute catalogue's C interface (ATTR1_) over the process-wide AttributeCatalog
// (engine/attributecatalog.h; one per library). Names are NUL-terminated; results are
// plain integers.
#pragma once

class AttributeCatalog;

// Loads the catalogue from ATTRLIB (ZPA_EXPORT_HIDDEN decides on hidden entries).
// Returns 0 when it was built, 1 otherwise. A second call returns the first call's result.
int ATTR1_Initialize();
// 1 found, 0 not found (outputs untouched). See AttributeCatalog for the output sizes.
int ATTR1_GetTableColumn(const char* name, char* table, char* column);
int ATTR1_GetApplTable(const char* group, char* appl, char* table);
int ATTR1_GetAttributeName(const char* tableColumn, char* attribute, short* scale, short* precision);
int ATTR1_GetAttributeTableName(const char* table, char* group, char* affinity);
// Number of stored entries (0 before loading).
int ATTR1_GetEntryCount();
// Runs ATTR1_Initialize once per process; always QVX_Success (a failed load is only
// traced).
int InitializeAttributes();
// The process-wide catalogue (loaded or not).
const AttributeCatalog& ATTR1_Catalog();
