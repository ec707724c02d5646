// ColumnSchema: object and property renames between program levels.
#include <cstring>
#include <string>
#include <strings.h>

#include "engine/columnschema.h"
#include "platform/xsv/xsv.h"

// Renames the object and some properties of a schema, in place, so that its rows can be exchanged
// with a program of another level. Before sending, the object takes the schema's own table name,
// which must therefore already be set. On receipt, the name is checked through the object and
// table lookups and replaced only when it turns out to be a table name. In both directions the
// object is settled first and the visible columns are walked afterwards, and
// QVX_DownLevelConverted reports a renamed object, not renamed properties.
TRC_UNIT("columndownlevel", "1.1");

namespace {

// Cuts the name at kMaxObject characters and always ends it, so `out` needs kMaxObject + 1 bytes.
void copyName(char* out, const char* name) {
  size_t n = strnlen(name, ColumnSchema::kMaxObject);
  std::memcpy(out, name, n);
  out[n] = '\0';
}

}  // namespace

// Before sending to an older server: the objects DISK and USER travel under their table
// name, and the properties DISK and USER as Disk_Name and User_Name.
int ColumnSchema::checkDownLevelServer(char* oldName, char* newName) {
  TRC_ENTRY("checkDownLevelServer");
  int rc = QVX_Success;
  if (strcasecmp(object, "DISK") == 0 || strcasecmp(object, "USER") == 0) {
    // Without a table name there is nothing to rename to. The return comes before any name, column
    // or caller's buffer has been changed.
    if (!table[0]) {
      TRC_ERR("Required table name not found for object name \"%s\".", object);
      TRC_ERR("Product attribute file for object probably not installed.");
      return QVX_NameTranslationError;
    }
    TRC(TRC_DETAIL, "Converting object name \"%s\" to table name \"%s\".", object, table);
    // The old name is saved first, because setNames overwrites `object` below.
    if (oldName) copyName(oldName, object);
    if (newName) copyName(newName, table);
    // setNames gets a copy, so its source is not one of the schema arrays it works on. Length 0
    // makes it measure the text up to the NUL.
    std::string tableName(table);
    setNames(NameUpdate::Replace, nullptr, 0, nullptr, 0, tableName.c_str(), 0);
    rc = QVX_DownLevelConverted;
  }
  for (QVExporterColumn* c = first; c; c = c->getNext()) {
    if (c->isHidden()) continue;
    if (strcasecmp(c->getPropertyName(), "DISK") == 0) {
      TRC(TRC_DETAIL, "Converting property name \"%s\" to Disk_Name.", c->getPropertyName());
      c->setPropertyName("Disk_Name", 9);
    } else if (strcasecmp(c->getPropertyName(), "USER") == 0) {
      TRC(TRC_DETAIL, "Converting property name \"%s\" to User_Name.", c->getPropertyName());
      c->setPropertyName("User_Name", 9);
    }
  }
  return rc;
}

// On rows from an older agent: the objects UNIXDISK and UNIXUSER may arrive under their
// table name, and the properties DISK_NAME and USER_NAME under their old names.
int ColumnSchema::checkDownLevelExporter(char* oldName, char* newName) {
  TRC_ENTRY("checkDownLevelExporter");
  if (oldName) oldName[0] = '\0';
  if (newName) newName[0] = '\0';
  int rc = QVX_Success;
  bool renamed = false;
  if (strcasecmp(object, "UNIXDISK") == 0 || strcasecmp(object, "UNIXUSER") == 0) {
    char a[kMaxAppl + 1] = {};
    char t[kMaxAppl + 1] = {};
    short al = 0;
    short tl = 0;
    // Success means the name is already a known object name and stays. Only after a failure is the
    // same text tried as a table name.
    if (convertObjectToTable(object, objectLen, a, &al, t, &tl) != QVX_Success) {
      char name[kMaxObject + 1] = {};
      short nameLen = 0;
      int found = convertTableToObject(object, objectLen, name, &nameLen);
      if (found != QVX_Success) {
        TRC_ERR("Can't verify current object name \"%s\" as a valid object or table name. ", object);
        TRC_ERR("Does warehouse server have this product attribute file?");
        rc = fail(QVX_InternalError,
                  qvFormat("Can't verify current object name \"%s\" as a valid object or table name. "
                           "Does warehouse server have this product attribute file?",
                           object));
      } else if (nameLen <= 0) {
        // setNames ignores an empty name, so going on would report a rename that never took place.
        TRC_ERR("Expected object name not returned from convertTableToObject method.");
        TRC_ERR("Can't verify current object name \"%s\".", object);
        rc = QVX_InternalError;
      } else {
        name[nameLen] = '\0';
        TRC(TRC_STATE, "Replacing input object name \"%s\" with attr file object name \"%s\", len=%d.",
            object, name, nameLen);
        if (oldName) copyName(oldName, object);
        if (newName) copyName(newName, name);
        setNames(NameUpdate::Replace, nullptr, 0, nullptr, 0, name, nameLen);
        renamed = true;
      }
    }
  }
  // The property lookups below need a verified object name, so a failure above leaves every column
  // as it was.
  if (rc != QVX_Success) return rc;
  for (QVExporterColumn* c = first; c; c = c->getNext()) {
    if (c->isHidden()) continue;
    const char* p = c->getPropertyName();
    bool disk = strcasecmp(p, "DISK_NAME") == 0;
    if (!disk && strcasecmp(p, "USER_NAME") != 0) continue;
    char col[12] = {};
    short colLen = 0;
    // Only QVX_AttributeNotFound leads to a rename: a property the object knows under its present
    // name keeps it, and so does one whose lookup ends in another way. The object name used here
    // is the one possibly replaced above.
    if (convertPropertyToColumn(object, objectLen, p, c->getPropertyNameLength(), col, &colLen) !=
        QVX_AttributeNotFound)
      continue;
    TRC(TRC_STATE, "Replacing current property name \"%s\" with \"%s\".", p, disk ? "Disk" : "User");
    c->setPropertyName(disk ? "Disk" : "User", 4);
  }
  return renamed ? QVX_DownLevelConverted : QVX_Success;
}
