// SPDX-License-Identifier: Apache-2.0
/* append_note of the CUDA helper: notes joined with "; " and cut so that the
 * text, terminator included, stays within its 512-byte buffer. */
#define main cuda_ai_bench_main
#include "../../../tools/cuda_ai_bench.c"
#undef main

static int failures;

static void expect_notes(const result_t *r, const char *want, const char *what) {
  if (strcmp(r->notes, want) != 0) {
    printf("%s: got \"%s\" (%zu), want \"%s\" (%zu)\n", what, r->notes, strlen(r->notes), want, strlen(want));
    failures++;
  }
}

/* r->notes holds used characters of 'x'. */
static void fill(result_t *r, size_t used) {
  memset(r->notes, 0, sizeof r->notes);
  memset(r->notes, 'x', used);
}

int main(void) {
  static result_t r;
  static char want[NOTES_BYTES + 16];

  fill(&r, 0);
  append_note(&r, "%s GEMM not supported", "bf16");
  append_note(&r, "int8 via cublasLt (%s)", "TN");
  append_note(&r, "pinned host allocation failed");
  expect_notes(&r, "bf16 GEMM not supported; int8 via cublasLt (TN); pinned host allocation failed", "joined");

  /* Room for the separator and four characters of the note. */
  fill(&r, 505);
  append_note(&r, "abcdefgh");
  memset(want, 'x', 505);
  strcpy(want + 505, "; abcd");
  expect_notes(&r, want, "cut at 511");

  /* 509 used: the separator still fits, nothing of the note. */
  fill(&r, 509);
  append_note(&r, "abc");
  memset(want, 'x', 509);
  strcpy(want + 509, "; ");
  expect_notes(&r, want, "separator only");

  /* More than 509 used: nothing is added. */
  fill(&r, 510);
  append_note(&r, "abc");
  memset(want, 'x', 510);
  want[510] = '\0';
  expect_notes(&r, want, "full");

  if (r.notes[NOTES_BYTES - 1] != '\0') {
    printf("buffer not terminated\n");
    failures++;
  }
  return failures ? 1 : 0;
}
