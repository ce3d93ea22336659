/*
 * Provides no PostgreSQL back-end: the factory returns null, and a string gives the reason.
 */
#include <memory>

#include "backends.hpp"

std::unique_ptr<Backend> makePostgresBackend() { return nullptr; }
std::string postgresUnavailable() { return "not built yet"; }
