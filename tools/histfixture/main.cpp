// zpahistfix: writes a history test set, or dumps an export-status file.
//
//   zpahistfix make DIR [ATTRDIR] [name=value ...]
//       names: hist, table, group, appl, back, ahead, step, corrupt, partial (0/1),
//       samples (0/1), flags (bytes of the FLAGS column, 1 to 8; 1 is the shape the
//       warehouse takes whole). Prints one line per row: index, stamp, samples, corrupt flag.
//       DIR and ATTRDIR are made when missing; on a failure no file of the set is written.
//   zpahistfix dumpcfg FILE
//       Prints the header and every record; exit status 0 when the file is sound,
//       2 when it holds bad records or a fragment, 1 when it cannot be read.
//   zpahistfix checkcfg FILE KEY STARTNUM STARTTIME
//       Exit status 0 when the file is sound and KEY's type-2 record holds STARTNUM and
//       STARTTIME and its type-1 record STARTTIME; 3 (with the reason) otherwise, 1 when
//       the file cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/histfixture/histfixture.h"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: zpahistfix make DIR [ATTRDIR] [hist=|table=|group=|appl=|back=|ahead=|step=|"
               "corrupt=|partial=|samples=|flags=VALUE ...]\n"
               "       zpahistfix dumpcfg FILE\n"
               "       zpahistfix checkcfg FILE KEY STARTNUM STARTTIME\n");
  return 1;
}

bool number(const std::string& text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 100000) return false;
  *out = static_cast<int>(v);
  return true;
}

int make(int argc, char** argv) {
  if (argc < 3) return usage();
  FixtureOptions o;
  o.dir = argv[2];
  int i = 3;
  if (i < argc && !std::strchr(argv[i], '=')) o.attrDir = argv[i++];
  for (; i < argc; ++i) {
    std::string item = argv[i];
    size_t eq = item.find('=');
    if (eq == std::string::npos) return usage();
    std::string k = item.substr(0, eq), v = item.substr(eq + 1);
    int n = 0;
    bool ok = true;
    if (k == "hist")
      o.histFile = v;
    else if (k == "table")
      o.table = v;
    else if (k == "group")
      o.group = v;
    else if (k == "appl")
      o.appl = v;
    else if (k == "back")
      ok = number(v, &o.hoursBack);
    else if (k == "ahead")
      ok = number(v, &o.hoursAhead);
    else if (k == "step")
      ok = number(v, &o.stepMinutes) && o.stepMinutes > 0;
    else if (k == "corrupt")
      ok = number(v, &o.corrupt);
    else if (k == "partial") {
      ok = number(v, &n);
      o.partial = n != 0;
    } else if (k == "samples") {
      ok = number(v, &n);
      o.samples = n != 0;
    } else if (k == "flags")
      ok = number(v, &o.flagsLength) && o.flagsLength >= 1 && o.flagsLength <= 8;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "zpahistfix: bad item \"%s\"\n", item.c_str());
      return 1;
    }
  }
  FixtureResult res;
  std::string error;
  if (writeFixture(o, &res, &error) != 0) {
    std::fprintf(stderr, "zpahistfix: %s\n", error.c_str());
    return 1;
  }
  for (size_t r = 0; r < res.rows.size(); ++r)
    std::printf("%zu %s %u %d\n", r, res.rows[r].stamp.c_str(), res.rows[r].samples,
                res.rows[r].corrupt ? 1 : 0);
  return 0;
}

bool readWhole(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zpahistfix: cannot read %s\n", path);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  *bytes = ss.str();
  return true;
}

int dumpcfg(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string bytes;
  if (!readWhole(argv[2], &bytes)) return 1;
  bool sound = false;
  std::fputs(dumpConfigImage(bytes, &sound).c_str(), stdout);
  return sound ? 0 : 2;
}

int checkcfg(int argc, char** argv) {
  if (argc != 6) return usage();
  char* end = nullptr;
  unsigned long num = std::strtoul(argv[4], &end, 10);
  if (!*argv[4] || *end != '\0' || num > 0xFFFFFFFFul) return usage();
  std::string bytes;
  if (!readWhole(argv[2], &bytes)) return 1;
  std::string why;
  if (verifyConfigImage(bytes, argv[3], static_cast<uint32_t>(num), argv[5], &why)) return 0;
  std::printf("%s\n", why.c_str());
  return 3;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "make") == 0) return make(argc, argv);
  if (std::strcmp(argv[1], "dumpcfg") == 0) return dumpcfg(argc, argv);
  if (std::strcmp(argv[1], "checkcfg") == 0) return checkcfg(argc, argv);
  return usage();
}
