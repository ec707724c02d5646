// attrcat: loads the attribute catalogue from ATTRLIB (or --dir) and prints its
// translations for the names given on the command line.
//
//   attrcat [--dir DIR] [--trace FILTER] [--dump] QUERY...
//   QUERY:  name=GROUP.ATTRIBUTE | ATTRIBUTE   -> table and column
//           group=GROUP                         -> application and table
//           column=TABLE.COLUMN                 -> attribute, scale, precision
//           table=TABLE                         -> group
// Exit status: 0 loaded, 1 the catalogue could not be built, 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/attributecatalog.h"
#include "engine/attributecatalogapi.h"
#include "platform/xsv/xsv.h"

namespace {

// The text is taken as `length` bytes and needs no terminating NUL: the precision in %.*s ends the
// print there.
void traceToStderr(void*, const char* text, int length) {
  std::fprintf(stderr, "trace: %.*s\n", length, text);
}

void usage() {
  std::fprintf(stderr,
               "usage: attrcat [--dir DIR] [--trace FILTER] [--dump] QUERY...\n"
               "  QUERY: name=GROUP.ATTR | group=GROUP | column=TABLE.COLUMN | table=TABLE\n");
}

// On a match *rest gets what follows the prefix, which may be empty ("group=" alone). Without a
// match it stays as it was, so query() can try one prefix after another with the same string. An
// `s` shorter than the prefix simply compares unequal.
bool startsWith(const std::string& s, const char* prefix, std::string* rest) {
  size_t n = std::strlen(prefix);
  if (s.compare(0, n, prefix) != 0) return false;
  *rest = s.substr(n);
  return true;
}

void query(const std::string& arg) {
  std::string v;
  char a[128] = {};
  char b[128] = {};
  if (startsWith(arg, "group=", &v)) {
    if (ATTR1_GetApplTable(v.c_str(), a, b))
      std::printf("group \"%s\" -> appl \"%s\" table \"%s\"\n", v.c_str(), a, b);
    else
      std::printf("group \"%s\" -> not found\n", v.c_str());
  } else if (startsWith(arg, "column=", &v)) {
    short scale = 0;
    short precision = 0;
    if (ATTR1_GetAttributeName(v.c_str(), a, &scale, &precision))
      std::printf("column \"%s\" -> attribute \"%s\" scale %d precision %d\n", v.c_str(), a, scale,
                  precision);
    else
      std::printf("column \"%s\" -> not found\n", v.c_str());
  } else if (startsWith(arg, "table=", &v)) {
    if (ATTR1_GetAttributeTableName(v.c_str(), a, nullptr))
      std::printf("table \"%s\" -> group \"%s\"\n", v.c_str(), a);
    else
      std::printf("table \"%s\" -> not found\n", v.c_str());
  } else {
    // The name= prefix is optional: CPU_Busy and name=CPU_Busy ask the same question. A misspelt
    // prefix is no usage error either, as the whole argument is then looked up as a name.
    if (!startsWith(arg, "name=", &v)) v = arg;
    if (ATTR1_GetTableColumn(v.c_str(), a, b))
      std::printf("name \"%s\" -> table \"%s\" column \"%s\"\n", v.c_str(), a, b);
    else
      std::printf("name \"%s\" -> not found\n", v.c_str());
  }
}

void dump() {
  const AttributeCatalog& catalog = ATTR1_Catalog();
  for (int i = 0; i < catalog.entryCount(); ++i) {
    const AttributeRecord* r = catalog.entry(i);
    std::printf(
        "entry \"%s\" group \"%s\" attribute \"%s\" appl \"%s\" table \"%s\" column "
        "\"%s\" affinity \"%s\" scale %d precision %d\n",
        r->fullName, r->group, r->attribute, r->appl, r->table, r->column, r->affinity, r->scale,
        r->precision);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool doDump = false;
  int first = 1;
  // Options end at the first argument that is none of them; from there on everything is a query,
  // even a later --dump. A --dir or --trace with no value after it fails its own test and reaches
  // the usage branch through its two dashes.
  for (; first < argc; ++first) {
    std::string a = argv[first];
    if (a == "--dump") {
      doDump = true;
    } else if (a == "--dir" && first + 1 < argc) {
      // Replaces an inherited ATTRLIB, and has to happen before ATTR1_Initialize() loads the
      // catalogue.
      setenv("ATTRLIB", argv[++first], 1);
    } else if (a == "--trace" && first + 1 < argc) {
      // Set up ahead of ATTR1_Initialize() so that traces of the load itself can reach stderr.
      TRC1_SetFilter(argv[++first]);
      TRC1_RegisterStore("attrcat", -1, nullptr, &traceToStderr, -1);
    } else if (a == "--help" || a == "-h" || (a.size() > 1 && a[0] == '-' && a[1] == '-')) {
      usage();
      return 2;
    } else {
      break;
    }
  }
  // A failed build does not end the run: the dump and the queries still go ahead, and the exit
  // status reports the failure.
  int rc = ATTR1_Initialize();
  if (rc == 0)
    std::printf("catalogue: %d entries\n", ATTR1_GetEntryCount());
  else
    std::printf("catalogue: not built\n");
  if (doDump) dump();
  for (int i = first; i < argc; ++i) query(argv[i]);
  std::fflush(stdout);
  // A query that finds nothing leaves the status alone.
  return rc == 0 ? 0 : 1;
}
