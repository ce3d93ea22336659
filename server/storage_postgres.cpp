// PostgreSQL back-end: placeholder until the fleet store lands.
#include "storage.hpp"

Result<std::unique_ptr<Store>> openPostgresStore(const std::string&, int) {
  Result<std::unique_ptr<Store>> r;
  r.err = Error("PostgreSQL is not supported by this build");
  return r;
}
