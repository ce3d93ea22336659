/*
 * Answers the AI stage with an empty result and runs nothing.
 */
#include "ai.hpp"

StageResult<AIResult> runAIBenchmark() { return {}; }
