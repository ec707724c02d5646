// The entry points that libzpaxcl1.so exports to monitoring agents. Each catches every
// exception: none may cross the C boundary. The export road is added entry by entry as
// the client library grows.
#include "core/qvexporterbase.h"
