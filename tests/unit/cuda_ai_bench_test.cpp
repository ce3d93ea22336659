// SPDX-License-Identifier: Apache-2.0
// The CUDA AI helper run against the fake NVIDIA libraries (tests/fakes/cuda),
// scenario by FAKE_CUDA, and against what this machine really has.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/temp_tree.hpp"
#include "process.hpp"

namespace {

const std::string kFakes = std::string(TORVANE_BINARY_DIR) + "/fakes/cuda";
const std::string kHelper = std::string(TORVANE_BINARY_DIR) + "/tools/cuda_ai_bench";
// Built from kFakes, so it must stay below it: globals in one file are initialised in the order
// they are written.
const std::string kAsanHelper = kFakes + "/cuda_ai_bench_asan";

struct Gemm {
  std::string precision, tflops;
  int iterations;
};

// The helper's object, field by field; numbers as the helper prints them.
struct Out {
  // The defaults describe a run in which everything works, so a case states only what differs from
  // that.
  bool available = true;
  std::string device = "Fake GPU", cc = "8.9", version = "13.0";
  std::string memory = "25769803776";
  int n = 8192;
  // A rate is 2 * n^3 operations over the time of one multiplication. For n = 8192 that is
  // 1.0995e12 operations: 20 ms gives 54.98, 10 ms 109.95, 5 ms 219.90 and 2 ms 549.76. Cases
  // change entries by index, so the order matters to them as well as to the printed text.
  std::vector<Gemm> gemm = {{"fp32", "54.98", 17},
                            {"tf32", "109.95", 35},
                            {"fp16", "219.90", 64},
                            {"bf16", "219.90", 64},
                            {"int8", "549.76", 64}};
  std::string d2d = "536.87", h2d = "26.84", d2h = "22.37";
  std::string notes = "int8 via cublasLt (TN)";
};

// What a stop before any measurement prints.
Out stopped(const std::string& notes, const std::string& device = "unknown", const std::string& cc = "") {
  Out o;
  o.available = false;
  o.device = device;
  o.cc = cc;
  // The helper learns version, memory and matrix order as it advances. A case that stops later has
  // to set the ones already known by then.
  o.version = "";
  o.memory = "0";
  o.n = 0;
  o.gemm.clear();
  o.d2d = o.h2d = o.d2h = "0.00";
  o.notes = notes;
  return o;
}

// The exact text, with the (real-time) duration written as "D".
std::string render(const Out& o) {
  // Text goes in without escaping, so a case must give names and notes in the form they have
  // inside the JSON.
  std::string s = "{\n";
  s += std::string("  \"available\": ") + (o.available ? "true" : "false") + ",\n";
  s += "  \"backend\": \"cuda\",\n";
  s += "  \"device\": \"" + o.device + "\",\n";
  s += "  \"compute_capability\": \"" + o.cc + "\",\n";
  s += "  \"cuda_version\": \"" + o.version + "\",\n";
  s += "  \"memory_total_bytes\": " + o.memory + ",\n";
  s += "  \"gemm_n\": " + std::to_string(o.n) + ",\n";
  s += "  \"gemm\": [";
  // With no results the loop adds nothing, and the closing bracket still stands on a line of its
  // own.
  for (size_t i = 0; i < o.gemm.size(); ++i) {
    if (i) s += ",";
    s += "\n    {\"precision\": \"" + o.gemm[i].precision + "\", \"tflops\": " + o.gemm[i].tflops +
         ", \"iterations\": " + std::to_string(o.gemm[i].iterations) + "}";
  }
  s += "\n  ],\n";
  s += "  \"d2d_gb_s\": " + o.d2d + ",\n";
  s += "  \"h2d_gb_s\": " + o.h2d + ",\n";
  s += "  \"d2h_gb_s\": " + o.d2h + ",\n";
  s += "  \"duration_seconds\": D,\n";
  s += "  \"notes\": \"" + o.notes + "\"\n}\n";
  return s;
}

// Replaces the duration's value by "D" after checking its form.
std::string maskDuration(const std::string& out) {
  static const std::regex re("\n  \"duration_seconds\": [0-9]+\\.[0-9]{2},\n");
  std::smatch m;
  // Text that does not match goes back unchanged, so a missing or badly formed duration shows up
  // as a difference from the "D" that render writes.
  if (!std::regex_search(out, m, re)) return out;
  return m.prefix().str() + "\n  \"duration_seconds\": D,\n" + m.suffix().str();
}

ProcessResult runHelper(const std::string& helper, const std::vector<std::string>& env) {
  // The -i option starts from an empty environment, so a library path or CUDA setting of the
  // calling shell cannot change the result.
  std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin"};
  args.insert(args.end(), env.begin(), env.end());
  // env reads settings until the first argument without an equals sign and runs that one, so the
  // helper must come after them.
  args.push_back(helper);
  return runProcess("/usr/bin/env", args);
}

ProcessResult runWithFakes(const std::string& helper, const std::string& scenario,
                           const std::vector<std::string>& extra = {}) {
  // verify_asan_link_order=0 lets the AddressSanitizer build start although the preloaded shim
  // comes ahead of its runtime. detect_leaks=1 has leaks reported on stderr, which the test
  // expects to be empty. The plain build ignores these options.
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" + kFakes, "FAKE_CUDA=" + scenario,
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1",
                                  "UBSAN_OPTIONS=print_stacktrace=1"};
  // The shim that hides libraries and symbols is preloaded only where needed.
  if (scenario.find("hide=") != std::string::npos) env.push_back("LD_PRELOAD=" + kFakes + "/libfake_cuda_hide.so");
  env.insert(env.end(), extra.begin(), extra.end());
  return runHelper(helper, env);
}

Out withN4096() {
  Out o;
  // The time of a multiplication is the same as for 8192, so the iteration counts stay and the
  // rates fall to an eighth, 54.98 to 6.87. Copy rates fall to a quarter, in step with the n * n
  // elements of a matrix.
  o.n = 4096;
  o.gemm = {
      {"fp32", "6.87", 17}, {"tf32", "13.74", 35}, {"fp16", "27.49", 64}, {"bf16", "27.49", 64}, {"int8", "68.72", 64}};
  o.d2d = "134.22", o.h2d = "6.71", o.d2h = "5.59";
  return o;
}

struct Case {
  const char* name;
  std::string scenario;
  // Full-path cases also check that everything obtained was released.
  bool full;
  std::function<Out()> want;
  std::vector<std::string> env = {};
};

// Starts from the run with everything measured and applies one case's differences.
Out edit(std::function<void(Out&)> f) {
  Out o;
  f(o);
  return o;
}

// int8 through cublasGemmEx (4 ms per multiplication) instead of cuBLASLt.
void int8ViaGemmEx(Out& o) {
  // 1.0995e12 operations in 4 ms are 274.88. The note is empty because, of the two int8 routes,
  // cuBLASLt is the one that leaves a note when it works.
  o.gemm[4] = {"int8", "274.88", 64};
  o.notes = "";
}

// Commas separate the settings of a scenario and plus signs the items of a list. The iteration
// counts fit about 0.35 s of work, held between 1 and 64: 0.35 / 0.02 gives 17, 0.35 / 0.001 is
// cut to 64 and 0.35 / 0.5 is raised to 1. 1279.99 and 1280 MiB free lie on either side of the
// limit for order 8192.
const Case kCases[] = {
    {"all measured", "", true, [] { return Out(); }},
    // Stops, in the order of the main sequence.
    {"no driver library", "hide=libcuda", false, [] { return stopped("NVIDIA driver not found (libcuda.so.1)"); }},
    {"driver symbol missing", "hide=cuDeviceGetAttribute", false, [] { return stopped("driver API symbols missing"); }},
    {"cuInit fails", "init_fail", false, [] { return stopped("cuInit failed (no usable NVIDIA GPU)"); }},
    {"no device", "no_device", false, [] { return stopped("no CUDA device"); }},
    {"runtime absent", "hide=libcudart", false,
     [] { return stopped("CUDA runtime not found (install the CUDA toolkit)", "Fake GPU", "8.9"); }},
    {"runtime symbol missing", "hide=cudaGetErrorString", false,
     [] { return stopped("CUDA runtime symbols missing", "Fake GPU", "8.9"); }},
    {"cuBLAS absent", "hide=libcublas,cc=9.0", false,
     [] { return stopped("cuBLAS not found (install the CUDA toolkit)", "Fake GPU", "9.0"); }},
    {"cuBLAS symbol missing", "hide=cublasGemmEx", false,
     [] { return stopped("cuBLAS symbols missing", "Fake GPU", "8.9"); }},
    {"cudaSetDevice fails", "setdevice_fail", false,
     [] {
       Out o = stopped("cudaSetDevice: no CUDA-capable device is detected", "Fake GPU", "8.9");
       // The runtime's version is already known when the device is selected, but the memory size
       // and matrix order are not, so they keep their zeros.
       o.version = "13.0";
       return o;
     }},
    {"matrix allocation fails at 8192", "free=2048,malloc_fail=2", false,
     [] {
       // An 8192 * 8192 matrix at 4 bytes an element is 256 MiB. The stop comes after memory and
       // order are known, so both are printed.
       Out o = stopped("cudaMalloc failed (256 MiB x3)", "Fake GPU", "8.9");
       o.version = "13.0", o.memory = "25769803776", o.n = 8192;
       return o;
     }},
    {"matrix allocation fails at 4096", "free=1024,malloc_fail=3", false,
     [] {
       // At order 4096 a matrix is 64 MiB. The message is the same whichever of the three
       // allocations fails.
       Out o = stopped("cudaMalloc failed (64 MiB x3)", "Fake GPU", "8.9");
       o.version = "13.0", o.memory = "25769803776", o.n = 4096;
       return o;
     }},
    {"cublasCreate fails", "cublas_create_fail=3", false,
     [] {
       Out o = stopped("cublasCreate failed (status 3)", "Fake GPU", "8.9");
       o.version = "13.0", o.memory = "25769803776", o.n = 8192;
       return o;
     }},
    // Matrix order from free memory.
    {"1 GiB free", "free=1024", true, withN4096},
    {"just under 1280 MiB free", "free=1279.99", true, withN4096},
    {"1280 MiB free", "free=1280", true, [] { return Out(); }},
    {"2 GiB free", "free=2048", true, [] { return Out(); }},
    {"memory query fails", "meminfo_fail", true, [] { return edit([](Out& o) { o.memory = "0"; }); }},
    // Versions.
    {"runtime 12.4", "version=12040", true, [] { return edit([](Out& o) { o.version = "12.4"; }); }},
    {"runtime version fails", "version_fail", true, [] { return edit([](Out& o) { o.version = ""; }); }},
    // Precisions.
    {"bf16 unsupported", "unsupported=bf16", true,
     [] {
       return edit([](Out& o) {
         // Index 3 is bf16. An unsupported precision has no entry at all, rather than one with a
         // rate of 0, and its note comes before the one for int8.
         o.gemm.erase(o.gemm.begin() + 3);
         o.notes = "bf16 GEMM not supported; int8 via cublasLt (TN)";
       });
     }},
    {"transpose retry", "notrans=fp32+fp16", true, [] { return Out(); }},
    {"estimate 0.02 s gives 17, 0.001 s gives 64, 0.5 s gives 1", "ms_fp32=20,ms_tf32=1,ms_fp16=500", true,
     [] {
       return edit([](Out& o) {
         // 1 ms gives 1099.51 and 500 ms gives 2.20, while fp32 was set to its usual 20 ms and so
         // does not change.
         o.gemm[1] = {"tf32", "1099.51", 64};
         o.gemm[2] = {"fp16", "2.20", 1};
       });
     }},
    {"nothing measured", "unsupported=fp32+tf32+fp16+bf16+int8,lt_fail=NT+TN+NN,hostalloc_fail", true,
     [] {
       return edit([](Out& o) {
         // The device copy keeps its rate, as it needs no pinned host memory, yet available is
         // false: it follows the multiplications, not the copies. int8 has two routes, so the
         // scenario has to block both.
         o.available = false;
         o.gemm.clear();
         o.h2d = o.d2h = "0.00";
         o.notes =
             "fp32 GEMM not supported; tf32 GEMM not supported; fp16 GEMM not supported; bf16 GEMM not supported; "
             "int8 GEMM not supported; pinned host allocation failed";
       });
     }},
    {"synchronisation fails", "sync_fail", true,
     [] {
       return edit([](Out& o) {
         // The copy rates keep their defaults here. In the event timing case below they become
         // 0.00, and no note says so.
         o.available = false;
         o.gemm.clear();
         o.notes = "fp32 GEMM failed; tf32 GEMM failed; fp16 GEMM failed; bf16 GEMM failed; int8 GEMM failed";
       });
     }},
    {"event timing fails", "event_fail", true,
     [] {
       return edit([](Out& o) {
         o.available = false;
         o.gemm.clear();
         o.d2d = o.h2d = o.d2h = "0.00";
         o.notes =
             "fp32 GEMM timing failed; tf32 GEMM timing failed; fp16 GEMM timing failed; bf16 GEMM timing failed; "
             "int8 GEMM timing failed";
       });
     }},
    // cuBLASLt int8.
    {"cuBLASLt fastest combination", "ms_lt_NT=4,ms_lt_TN=4,ms_lt_NN=1", true,
     [] {
       return edit([](Out& o) {
         // NN at 1 ms beats the other two at 4 ms.
         o.gemm[4] = {"int8", "1099.51", 64};
         o.notes = "int8 via cublasLt (NN)";
       });
     }},
    {"cuBLASLt ties go to the first tried", "ms_lt_NT=2,ms_lt_TN=2,ms_lt_NN=2", true,
     [] { return edit([](Out& o) { o.notes = "int8 via cublasLt (NT)"; }); }},
    {"cuBLASLt one combination failing", "lt_fail=TN", true,
     [] {
       return edit([](Out& o) {
         // With TN failing, NT wins at 4 ms. That is also the rate of the cublasGemmEx route, so
         // the note alone tells the two apart.
         o.gemm[4] = {"int8", "274.88", 64};
         o.notes = "int8 via cublasLt (NT)";
       });
     }},
    {"cuBLASLt no combination working", "lt_fail=NT+TN+NN", true, [] { return edit(int8ViaGemmEx); }},
    {"cuBLASLt absent", "hide=libcublasLt", true, [] { return edit(int8ViaGemmEx); }},
    {"cuBLASLt symbol missing", "hide=cublasLtMatmul", true, [] { return edit(int8ViaGemmEx); }},
    {"cuBLASLt handle fails", "lt_create_fail", true, [] { return edit(int8ViaGemmEx); }},
    {"cuBLASLt layout fails", "layout_fail", true, [] { return edit(int8ViaGemmEx); }},
    {"no workspace", "malloc_fail=4", true, [] { return Out(); }},
    // Copies.
    {"pinned allocation fails", "hostalloc_fail", true,
     [] {
       return edit([](Out& o) {
         // Both host directions need the pinned buffer, while the device copy does not and keeps
         // its rate.
         o.h2d = o.d2h = "0.00";
         o.notes = "int8 via cublasLt (TN); pinned host allocation failed";
       });
     }},
    {"copies fail silently", "memcpy_fail", true, [] { return edit([](Out& o) { o.d2d = o.h2d = o.d2h = "0.00"; }); }},
    // Text from outside.
    {"device name escaped",
     "",
     true,
     [] { return edit([](Out& o) { o.device = "Fake \\\"Q\\\" GPU\\\\ \\u0009\\n\\u001f \xc3\xa9"; }); },
     {"FAKE_CUDA_DEVICE=Fake \"Q\" GPU\\ \t\n\x1f \xc3\xa9"}},
    {"note cut within 511 characters",
     "setdevice_fail",
     false,
     [] {
       // The prefix takes 15 characters, so 496 of the 600 letters fit. The rest of the object
       // must still follow the shortened note, since the whole text is compared.
       Out o = stopped("cudaSetDevice: " + std::string(511 - 15, 'e'), "Fake GPU", "8.9");
       o.version = "13.0";
       return o;
     },
     {"FAKE_CUDA_ERROR=" + std::string(600, 'e')}},
};

// The parameter is the path of a helper binary, so the same cases run against both builds.
class CudaHelper : public ::testing::TestWithParam<std::string> {};

TEST_P(CudaHelper, PrintsExactObjectPerScenario) {
  ASSERT_TRUE(std::filesystem::exists(GetParam())) << GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty scenario must not leave a comma in front of check_release.
    const std::string scenario =
        c.full ? (c.scenario.empty() ? "check_release" : c.scenario + ",check_release") : c.scenario;
    ProcessResult r = runWithFakes(GetParam(), scenario, c.env);
    EXPECT_FALSE(r.error) << r.error.message();
    // The status is 0 even when nothing could be measured; the object itself reports that through
    // available and notes.
    EXPECT_EQ(r.exitStatus, 0);
    // The fakes report every wrong call and anything left unreleased here.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(maskDuration(r.out), render(c.want()));
  }
}

// The names depend on the order of the values: index 0 has to be the plain build.
INSTANTIATE_TEST_SUITE_P(Builds, CudaHelper, ::testing::Values(kHelper, kAsanHelper),
                         [](const auto& info) { return info.index == 0 ? "Plain" : "AddressSanitizer"; });

// The helper has to start on machines without NVIDIA libraries to be able to report them missing.
// A link-time dependency on one would make the loader stop it before it printed anything.
TEST(CudaHelperLinking, NeedsOnlyLibcAndLibdl) {
  ProcessResult r = runProcess("/usr/bin/ldd", {kHelper});
  ASSERT_FALSE(r.error) << r.error.message();
  // ldd normally prints the loader itself as a path without an arrow, so this pattern passes over
  // that line.
  std::regex needed(R"(^\s*(\S+) =>)");
  int libraries = 0;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    // A last line without a newline ends with the text; pos then goes past the size and the loop
    // stops.
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (!std::regex_search(line, m, needed) || m[1] == "linux-vdso.so.1") continue;
    ++libraries;
    EXPECT_TRUE(m[1] == "libc.so.6" || m[1] == "libdl.so.2") << line;
  }
  // Without this, output in which no line matches would pass with nothing checked.
  EXPECT_GE(libraries, 1) << r.out;
}

// This machine as it is: only meaningful where no NVIDIA driver is installed.
TEST(CudaHelperReal, WithoutDriverReportsItMissing) {
  // With a driver present the helper would get past its first stop and the expected text would not
  // apply. The library is opened just to find that out and closed again.
  if (void* lib = dlopen("libcuda.so.1", RTLD_NOW)) {
    dlclose(lib);
    GTEST_SKIP() << "an NVIDIA driver library is installed";
  }
  ProcessResult r = runHelper(kHelper, {});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(maskDuration(r.out), render(stopped("NVIDIA driver not found (libcuda.so.1)")));
}

// The toolkit's stub driver loads but cuInit fails for real.
TEST(CudaHelperReal, ToolkitStubDriverFailsInit) {
  const std::string stub = "/usr/local/cuda/lib64/stubs/libcuda.so";
  if (!std::filesystem::exists(stub)) GTEST_SKIP() << "no CUDA toolkit stub driver";
  TempTree dir;
  // The toolkit's file is called libcuda.so while the loader is asked for libcuda.so.1, so a link
  // gives it that name. Being alone in its directory, it brings no other toolkit library onto the
  // search path.
  dir.symlink("libcuda.so.1", stub);
  ProcessResult r = runHelper(kHelper, {"LD_LIBRARY_PATH=" + dir.root()});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(maskDuration(r.out), render(stopped("cuInit failed (no usable NVIDIA GPU)")));
}

}  // namespace
