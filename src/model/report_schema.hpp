// SPDX-License-Identifier: Apache-2.0
// The report's published JSON Schema (draft 2020-12). It is derived from the
// field tables that the writer and the readers walk, so it says what they do:
// a key the writer may leave out is optional, every other one required.
#pragma once

#include <string>

// The schema as indented JSON text, ending in a newline; the server serves it
// and the repository keeps a copy that a test compares with it.
std::string reportSchemaJSON();
