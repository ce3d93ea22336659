// PostgreSQL is not supported yet: a postgresql:// database is refused with
// a clear message rather than taken for an SQLite file name.
#include "storage.hpp"

Result<std::unique_ptr<Store>> openPostgresStore(const std::string&, int) {
  Result<std::unique_ptr<Store>> r;
  r.err = Error("PostgreSQL storage is not available in this version; use an SQLite file");
  return r;
}
