// SPDX-License-Identifier: Apache-2.0
// Emits the fp16 cooperative-matrix GEMM compute shader as a SPIR-V 1.6
// module, instruction by instruction. No shader compiler on the build
// machines knows SPV_KHR_cooperative_matrix, so the module is written here.
//
// What one workgroup (= one subgroup) computes, for workgroup id (x, y):
//   baseRow = 64 y, baseCol = 64 x, K = N
//   acc[i][j] = 0                      (4 x 4 accumulators of 16 x 16: a 64 x 64 tile of C)
//   for k = 0; k < K; k += 16:
//     matA[i] = A[(baseRow + 16 i) * K + k ...], row-major, stride K
//     matB[j] = B[k * N + baseCol + 16 j ...],  row-major, stride N
//     acc[i][j] = matA[i] * matB[j] + acc[i][j]
//   C[(baseRow + 16 i) * N + baseCol + 16 j ...] = acc[i][j], row-major, stride N
// The i and j loops are unrolled here; the k loop stays a loop.
//
// Usage: gen_gemm_fp16 --spv OUT.spv --header OUT.h [--nv-check OUT.spv]
// --nv-check writes the same shader with SPV_NV_cooperative_matrix
// instructions instead, which the distribution's spirv-val can validate.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

// SPIR-V numbers (the Khronos SPIR-V registry and the SPV_KHR_cooperative_matrix /
// SPV_NV_cooperative_matrix extensions).
constexpr uint32_t kMagic = 0x07230203;
// The version word keeps the major number in bits 16 to 23 and the minor number in bits 8 to 15,
// so SPIR-V 1.6 is written as 0x00010600.
constexpr uint32_t kVersion16 = 0x00010600;
constexpr uint32_t kGenerator = 0;  // no registered tool id

// Opcode numbers, which emit() puts in the low half of an instruction's first word. The KHR and NV
// matrix instructions have separate numbers, and one module uses one of the two sets.
enum Op : uint32_t {
  OpName = 5,
  OpMemberName = 6,
  OpExtension = 10,
  OpMemoryModel = 14,
  OpEntryPoint = 15,
  OpExecutionMode = 16,
  OpCapability = 17,
  OpTypeVoid = 19,
  OpTypeBool = 20,
  OpTypeInt = 21,
  OpTypeFloat = 22,
  OpTypeVector = 23,
  OpTypeRuntimeArray = 29,
  OpTypeStruct = 30,
  OpTypePointer = 32,
  OpTypeFunction = 33,
  OpConstantFalse = 42,
  OpConstant = 43,
  OpConstantComposite = 44,
  OpSpecConstant = 50,
  OpSpecConstantComposite = 51,
  OpFunction = 54,
  OpFunctionEnd = 56,
  OpVariable = 59,
  OpLoad = 61,
  OpAccessChain = 65,
  OpDecorate = 71,
  OpMemberDecorate = 72,
  OpCompositeExtract = 81,
  OpIAdd = 128,
  OpIMul = 132,
  OpULessThan = 176,
  OpPhi = 245,
  OpLoopMerge = 246,
  OpLabel = 248,
  OpBranch = 249,
  OpBranchConditional = 250,
  OpReturn = 253,
  OpTypeCooperativeMatrixKHR = 4456,
  OpCooperativeMatrixLoadKHR = 4457,
  OpCooperativeMatrixStoreKHR = 4458,
  OpCooperativeMatrixMulAddKHR = 4459,
  OpTypeCooperativeMatrixNV = 5358,
  OpCooperativeMatrixLoadNV = 5359,
  OpCooperativeMatrixStoreNV = 5360,
  OpCooperativeMatrixMulAddNV = 5361,
};

enum Capability : uint32_t {
  CapShader = 1,
  CapFloat16 = 9,
  CapStorageBuffer16BitAccess = 4433,
  CapVulkanMemoryModel = 5345,
  CapCooperativeMatrixNV = 5357,
  CapCooperativeMatrixKHR = 6022,
};

constexpr uint32_t kAddressingLogical = 0;
constexpr uint32_t kMemoryModelVulkan = 3;
constexpr uint32_t kExecutionModelGLCompute = 5;
constexpr uint32_t kExecutionModeLocalSize = 17;
constexpr uint32_t kFunctionControlNone = 0;
constexpr uint32_t kLoopControlNone = 0;

enum StorageClass : uint32_t {
  StorageInput = 1,
  StoragePushConstant = 9,
  StorageStorageBuffer = 12,
};

enum Decoration : uint32_t {
  DecSpecId = 1,
  DecBlock = 2,
  DecArrayStride = 6,
  DecBuiltIn = 11,
  DecNonWritable = 24,
  DecNonReadable = 25,
  DecBinding = 33,
  DecDescriptorSet = 34,
  DecOffset = 35,
};

constexpr uint32_t kBuiltInWorkgroupSize = 25;
constexpr uint32_t kBuiltInWorkgroupId = 26;
constexpr uint32_t kScopeSubgroup = 3;
constexpr uint32_t kLayoutRowMajor = 0;  // CooperativeMatrixLayout RowMajorKHR
constexpr uint32_t kUseMatrixA = 0;      // CooperativeMatrixUse MatrixAKHR
constexpr uint32_t kUseMatrixB = 1;      // MatrixBKHR
constexpr uint32_t kUseAccumulator = 2;  // MatrixAccumulatorKHR

// Shader shape.
constexpr uint32_t kBlock = 16;                  // cooperative matrix is kBlock x kBlock
constexpr uint32_t kTiles = 4;                   // kTiles x kTiles accumulators per subgroup
// The host's dispatch counts must agree with this edge: for N = 4096 it takes 4096 / 64 = 64
// workgroups along each axis. The benchmark holds the same number as GEMM_TILE, so a change here
// needs one there too.
constexpr uint32_t kTileEdge = kBlock * kTiles;  // 64 rows and columns of C per workgroup
constexpr uint32_t kDefaultLocalSizeX = 1;
constexpr uint32_t kDefaultSubgroupSize = 64;

using Words = std::vector<uint32_t>;

// Literal string operand: UTF-8 bytes, NUL-terminated, padded to whole words.
Words stringWords(std::string_view s) {
  // Adding 4 before the division keeps room for the NUL even when the text fills its words: "main"
  // has 4 bytes and takes (4 + 4) / 4 = 2 words, the second all zero. The memcpy puts the first
  // character in the low-order byte on a little-endian host, which is where SPIR-V expects it.
  Words w((s.size() + 4) / 4, 0);
  std::memcpy(w.data(), s.data(), s.size());
  return w;
}

// Appends one instruction. Its first word has the total word count, itself included, in the high
// half and the opcode in the low half: OpCapability with one operand becomes 2 << 16 | 17 =
// 0x00020011. The count has 16 bits, so an instruction may not exceed 65535 words.
void emit(Words& section, uint32_t op, const Words& operands) {
  section.push_back(static_cast<uint32_t>(operands.size() + 1) << 16 | op);
  section.insert(section.end(), operands.begin(), operands.end());
}

// The first list is taken by value, so it can be extended and returned without changing the
// caller's copy.
Words cat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Selects the matrix extension. The flavors differ in capability, extension name, opcodes, matrix
// type operands and the operand order of loads and stores; the loop and the index arithmetic are
// the same for both.
enum class Flavor { KHR, NV };

// Builds one shader module. Each kind of instruction goes to its own word list, because SPIR-V
// fixes the order of the sections while the code here emits names, decorations and constants at
// the point where it creates the thing they describe. Call build() once per object: a second call
// would append everything to the same lists again.
class GemmModule {
 public:
  explicit GemmModule(Flavor flavor) : flavor_(flavor) {}

  Words build() {
    // The order matters: interface() needs the type ids that types() sets, and function() needs
    // the variables and main_ from interface(). An id read too early would still be 0, which is
    // not a valid SPIR-V id.
    header();
    types();
    interface();
    function();
    // The fourth header word is the id bound, which must be greater than every id in use. next_
    // satisfies that only now, after function() has taken its last id.
    Words out = {kMagic, kVersion16, kGenerator, next_, 0};
    // This is the section order SPIR-V requires. globals_ comes before code_, so a constant first
    // requested while the function body is being emitted still precedes its use.
    for (const Words* s : {&capabilities_, &extensions_, &memoryModel_, &entryPoints_, &executionModes_, &debug_,
                           &annotations_, &globals_, &code_})
      out.insert(out.end(), s->begin(), s->end());
    return out;
  }

 private:
  uint32_t id() { return next_++; }

  // One OpConstant per distinct 32-bit unsigned value.
  uint32_t constU32(uint32_t v) {
    // A linear search is enough for the handful of values used here. Equal numbers share an id
    // whatever they mean: the row-major layout, the matrix A use and buffer index 0 are all the
    // same constant 0. tUint_ must exist before the first call.
    for (const auto& [value, cid] : u32Constants_)
      if (value == v) return cid;
    const uint32_t cid = id();
    emit(globals_, OpConstant, {tUint_, cid, v});
    u32Constants_.push_back({v, cid});
    return cid;
  }

  void name(uint32_t target, std::string_view n) { emit(debug_, OpName, cat({target}, stringWords(n))); }
  void memberName(uint32_t type, uint32_t member, std::string_view n) {
    emit(debug_, OpMemberName, cat({type, member}, stringWords(n)));
  }
  void decorate(uint32_t target, uint32_t decoration, Words extra = {}) {
    emit(annotations_, OpDecorate, cat({target, decoration}, extra));
  }
  void memberDecorate(uint32_t type, uint32_t member, uint32_t decoration, Words extra = {}) {
    emit(annotations_, OpMemberDecorate, cat({type, member, decoration}, extra));
  }

  void header() {
    // These four are common to both flavors: 16-bit float arithmetic, 16-bit values in storage
    // buffers, and the Vulkan memory model that OpMemoryModel names below. The host has to enable
    // the matching device features.
    for (uint32_t cap : {CapShader, CapFloat16, CapStorageBuffer16BitAccess, CapVulkanMemoryModel})
      emit(capabilities_, OpCapability, {cap});
    if (flavor_ == Flavor::KHR) {
      emit(capabilities_, OpCapability, {CapCooperativeMatrixKHR});
      emit(extensions_, OpExtension, stringWords("SPV_KHR_cooperative_matrix"));
    } else {
      emit(capabilities_, OpCapability, {CapCooperativeMatrixNV});
      emit(extensions_, OpExtension, stringWords("SPV_NV_cooperative_matrix"));
    }
    emit(memoryModel_, OpMemoryModel, {kAddressingLogical, kMemoryModelVulkan});
  }

  void types() {
    // Types go to globals_ in dependency order, since an operand such as the component type of a
    // vector must already be defined when it is used.
    tVoid_ = id();
    emit(globals_, OpTypeVoid, {tVoid_});
    tFn_ = id();
    emit(globals_, OpTypeFunction, {tFn_, tVoid_});
    tBool_ = id();
    emit(globals_, OpTypeBool, {tBool_});
    tUint_ = id();
    emit(globals_, OpTypeInt, {tUint_, 32, 0});
    tHalf_ = id();
    emit(globals_, OpTypeFloat, {tHalf_, 16});
    tFloat_ = id();
    emit(globals_, OpTypeFloat, {tFloat_, 32});
    tUvec3_ = id();
    emit(globals_, OpTypeVector, {tUvec3_, tUint_, 3});

    // Matrix types; their shape operands are ids of constants.
    const uint32_t scope = constU32(kScopeSubgroup);
    const uint32_t edge = constU32(kBlock);
    if (flavor_ == Flavor::KHR) {
      tMatA_ = id();
      // constU32() may itself append an OpConstant to globals_. Arguments are evaluated before
      // emit() starts writing, so the constant lands in front of the type that refers to it.
      emit(globals_, OpTypeCooperativeMatrixKHR, {tMatA_, tHalf_, scope, edge, edge, constU32(kUseMatrixA)});
      tMatB_ = id();
      emit(globals_, OpTypeCooperativeMatrixKHR, {tMatB_, tHalf_, scope, edge, edge, constU32(kUseMatrixB)});
      tAcc_ = id();
      emit(globals_, OpTypeCooperativeMatrixKHR, {tAcc_, tFloat_, scope, edge, edge, constU32(kUseAccumulator)});
      layoutRowMajor_ = constU32(kLayoutRowMajor);
    } else {
      // The NV types carry no use, so A and B share one type.
      tMatA_ = id();
      emit(globals_, OpTypeCooperativeMatrixNV, {tMatA_, tHalf_, scope, edge, edge});
      // With equal ids for A and B, loadMatrix() works the same for either flavor, and the test
      // before the name() call below avoids naming one type twice.
      tMatB_ = tMatA_;
      tAcc_ = id();
      emit(globals_, OpTypeCooperativeMatrixNV, {tAcc_, tFloat_, scope, edge, edge});
      columnMajorFalse_ = id();
      emit(globals_, OpConstantFalse, {tBool_, columnMajorFalse_});
    }
    name(tMatA_, "matA_t");
    if (tMatB_ != tMatA_) name(tMatB_, "matB_t");
    name(tAcc_, "acc_t");

    // This constant bypasses constU32(), whose cache holds unsigned integers. A float zero has the
    // same bits but needs the float type.
    const uint32_t f0 = id();
    emit(globals_, OpConstant, {tFloat_, f0, 0});  // 0.0f
    zeroAcc_ = id();
    emit(globals_, OpConstantComposite, {tAcc_, zeroAcc_, f0});  // one constituent fills the matrix
  }

  // Push constants, buffers, built-ins and specialization constants.
  void interface() {
    // Workgroup size (constant 0, 1, 1): constant 0 becomes the subgroup size.
    const uint32_t localX = id();
    emit(globals_, OpSpecConstant, {tUint_, localX, kDefaultLocalSizeX});
    // SpecId 0 is the number the host uses in its specialization map. Without a value from the
    // host the default above stays, which makes a workgroup of a single invocation.
    decorate(localX, DecSpecId, {0});
    name(localX, "local_size_x");
    const uint32_t one = constU32(1);
    const uint32_t wgSize = id();
    emit(globals_, OpSpecConstantComposite, {tUvec3_, wgSize, localX, one, one});
    decorate(wgSize, DecBuiltIn, {kBuiltInWorkgroupSize});
    name(wgSize, "gl_WorkGroupSize");

    // The host specializes this one too (same id); the code does not read it.
    const uint32_t subgroupSize = id();
    emit(globals_, OpSpecConstant, {tUint_, subgroupSize, kDefaultSubgroupSize});
    decorate(subgroupSize, DecSpecId, {0});
    name(subgroupSize, "SUBGROUP_SIZE");

    // layout(push_constant) uniform Push { uint N; }
    const uint32_t tPush = id();
    emit(globals_, OpTypeStruct, {tPush, tUint_});
    // Vulkan requires the Block decoration on the struct behind a push constant or storage buffer,
    // and explicit offsets for its members.
    decorate(tPush, DecBlock);
    memberDecorate(tPush, 0, DecOffset, {0});
    name(tPush, "Push");
    memberName(tPush, 0, "N");
    const uint32_t tPushPtr = id();
    emit(globals_, OpTypePointer, {tPushPtr, StoragePushConstant, tPush});
    tPushUintPtr_ = id();
    emit(globals_, OpTypePointer, {tPushUintPtr_, StoragePushConstant, tUint_});
    push_ = id();
    emit(globals_, OpVariable, {tPushPtr, push_, StoragePushConstant});
    name(push_, "push");

    // Storage buffers: A and B read-only halves, C write-only floats.
    const uint32_t tHalfArray = id();
    emit(globals_, OpTypeRuntimeArray, {tHalfArray, tHalf_});
    // Strides are in bytes and leave no padding: 2 for a half and 4 for a float, matching the
    // tightly packed arrays the host binds.
    decorate(tHalfArray, DecArrayStride, {2});
    const uint32_t tFloatArray = id();
    emit(globals_, OpTypeRuntimeArray, {tFloatArray, tFloat_});
    decorate(tFloatArray, DecArrayStride, {4});
    tHalfPtr_ = id();
    emit(globals_, OpTypePointer, {tHalfPtr_, StorageStorageBuffer, tHalf_});
    tFloatPtr_ = id();
    emit(globals_, OpTypePointer, {tFloatPtr_, StorageStorageBuffer, tFloat_});
    // Bindings 0, 1 and 2 are a contract with the host, which writes its descriptors in the order
    // A, B, C.
    a_ = storageBuffer("ABuf", "A", "a", tHalfArray, 0, DecNonWritable);
    b_ = storageBuffer("BBuf", "B", "b", tHalfArray, 1, DecNonWritable);
    c_ = storageBuffer("CBuf", "C", "c", tFloatArray, 2, DecNonReadable);

    const uint32_t tInputUvec3Ptr = id();
    emit(globals_, OpTypePointer, {tInputUvec3Ptr, StorageInput, tUvec3_});
    workgroupId_ = id();
    emit(globals_, OpVariable, {tInputUvec3Ptr, workgroupId_, StorageInput});
    decorate(workgroupId_, DecBuiltIn, {kBuiltInWorkgroupId});
    name(workgroupId_, "gl_WorkGroupID");

    // The id of the function is reserved here because the entry point refers to it; function()
    // later emits the OpFunction that defines it.
    main_ = id();
    name(main_, "main");
    // SPIR-V 1.4 and later: every global variable the entry point uses.
    emit(entryPoints_, OpEntryPoint,
         cat(cat({kExecutionModelGLCompute, main_}, stringWords("main")), {workgroupId_, push_, a_, b_, c_}));
    // The WorkgroupSize built-in overrides this; Vulkan wants it present all the same.
    emit(executionModes_, OpExecutionMode, {main_, kExecutionModeLocalSize, kDefaultLocalSizeX, 1, 1});
  }

  // Declares one buffer as a struct whose single member is a runtime array, and returns the
  // variable's id. An element is therefore reached with two indices, member 0 and then the element
  // number. Each call makes its own struct type, so the access decoration and the names stay
  // separate per buffer.
  uint32_t storageBuffer(std::string_view blockName, std::string_view memberName_, std::string_view varName,
                         uint32_t tArray, uint32_t binding, uint32_t access) {
    const uint32_t tBlock = id();
    emit(globals_, OpTypeStruct, {tBlock, tArray});
    decorate(tBlock, DecBlock);
    memberDecorate(tBlock, 0, DecOffset, {0});
    memberDecorate(tBlock, 0, access);
    name(tBlock, blockName);
    memberName(tBlock, 0, memberName_);
    const uint32_t tPtr = id();
    emit(globals_, OpTypePointer, {tPtr, StorageStorageBuffer, tBlock});
    const uint32_t var = id();
    emit(globals_, OpVariable, {tPtr, var, StorageStorageBuffer});
    decorate(var, DecDescriptorSet, {0});
    decorate(var, DecBinding, {binding});
    name(var, varName);
    return var;
  }

  // Emits a two-operand instruction and returns its new result id, so calls can be nested as
  // operands; the inner instruction is then written first, as SPIR-V needs.
  uint32_t op2(uint32_t op, uint32_t type, uint32_t a, uint32_t b) {
    const uint32_t r = id();
    emit(code_, op, {type, r, a, b});
    return r;
  }

  // Loads one 16 x 16 block of halves. The access chain points at the block's first element, and
  // the stride, counted in elements, leads from one row to the next. KHR takes the layout before
  // the stride, while NV takes the stride first and then a column-major flag.
  uint32_t loadMatrix(uint32_t type, uint32_t buffer, uint32_t index, uint32_t stride) {
    const uint32_t ptr = id();
    emit(code_, OpAccessChain, {tHalfPtr_, ptr, buffer, constU32(0), index});
    const uint32_t m = id();
    if (flavor_ == Flavor::KHR)
      emit(code_, OpCooperativeMatrixLoadKHR, {type, m, ptr, layoutRowMajor_, stride});
    else
      emit(code_, OpCooperativeMatrixLoadNV, {type, m, ptr, stride, columnMajorFalse_});
    return m;
  }

  void function() {
    const uint32_t c0 = constU32(0);
    const uint32_t cBlock = constU32(kBlock);
    const uint32_t cTileEdge = constU32(kTileEdge);
    uint32_t cOffset[kTiles];
    // For four tiles these are the constants 0, 16, 32 and 48, the offsets of the 16-wide blocks
    // inside the 64-wide tile.
    for (uint32_t t = 0; t < kTiles; t++) cOffset[t] = constU32(kBlock * t);

    // The labels get their ids up front because branches and phis name blocks that are emitted
    // further down.
    const uint32_t entry = id(), header = id(), body = id(), cont = id(), merge = id();
    name(entry, "entry");
    name(header, "k_loop");
    name(body, "k_body");
    name(cont, "k_next");
    name(merge, "store");

    emit(code_, OpFunction, {tVoid_, main_, kFunctionControlNone, tFn_});
    emit(code_, OpLabel, {entry});
    const uint32_t wid = id();
    emit(code_, OpLoad, {tUvec3_, wid, workgroupId_});
    const uint32_t wx = id(), wy = id();
    emit(code_, OpCompositeExtract, {tUint_, wx, wid, 0});
    emit(code_, OpCompositeExtract, {tUint_, wy, wid, 1});
    const uint32_t nPtr = id();
    emit(code_, OpAccessChain, {tPushUintPtr_, nPtr, push_, c0});
    const uint32_t n = id();
    emit(code_, OpLoad, {tUint_, n, nPtr});
    name(n, "N");
    const uint32_t k = n;  // K = N: square matrices
    // For workgroup (1, 2) the tile starts at row 2 * 64 = 128 and column 1 * 64 = 64 of C.
    const uint32_t baseRow = op2(OpIMul, tUint_, wy, cTileEdge);
    const uint32_t baseCol = op2(OpIMul, tUint_, wx, cTileEdge);
    name(baseRow, "baseRow");
    name(baseCol, "baseCol");
    uint32_t row[kTiles], col[kTiles], aRowStart[kTiles];
    // Values that do not depend on k are computed once, ahead of the loop. With N = 4096 and
    // baseRow = 128, row[1] is 144 and aRowStart[1] is 144 * 4096 = 589824.
    for (uint32_t t = 0; t < kTiles; t++) {
      row[t] = op2(OpIAdd, tUint_, baseRow, cOffset[t]);
      col[t] = op2(OpIAdd, tUint_, baseCol, cOffset[t]);
      aRowStart[t] = op2(OpIMul, tUint_, row[t], k);
    }
    emit(code_, OpBranch, {header});

    // Loop header: k and the sixteen accumulators are phis.
    const uint32_t kPhi = id(), kNext = id();
    name(kPhi, "k");
    uint32_t acc[kTiles][kTiles], accNext[kTiles][kTiles];
    for (auto& r : acc)
      for (auto& a : r) a = id();
    for (auto& r : accNext)
      for (auto& a : r) a = id();
    emit(code_, OpLabel, {header});
    // Phis must come first in their block. On entry k is 0 and the accumulators are zero; on the
    // way back from the continue block they take the values of the last iteration.
    emit(code_, OpPhi, {tUint_, kPhi, c0, entry, kNext, cont});
    for (uint32_t i = 0; i < kTiles; i++)
      for (uint32_t j = 0; j < kTiles; j++)
        emit(code_, OpPhi, {tAcc_, acc[i][j], zeroAcc_, entry, accNext[i][j], cont});
    // The test comes before the body and k advances by 16, so N = 4096 gives 256 iterations. N has
    // to be a multiple of 16, or the last block would reach past the end of a row of A.
    const uint32_t more = op2(OpULessThan, tBool_, kPhi, k);
    // The merge instruction has to stand directly before the branch that ends the header, which is
    // why the comparison is emitted ahead of it.
    emit(code_, OpLoopMerge, {merge, cont, kLoopControlNone});
    emit(code_, OpBranchConditional, {more, body, merge});

    // Loop body: four A blocks, four B blocks, sixteen multiply-adds.
    emit(code_, OpLabel, {body});
    uint32_t matA[kTiles], matB[kTiles];
    // Each A block serves a whole row of accumulators and each B block a whole column, so eight
    // loads feed sixteen multiply-adds.
    for (uint32_t i = 0; i < kTiles; i++) matA[i] = loadMatrix(tMatA_, a_, op2(OpIAdd, tUint_, aRowStart[i], kPhi), k);
    // B is indexed by k as its row: at k = 16 with N = 4096 and col[1] = 80, the block starts at
    // element 16 * 4096 + 80 = 65616.
    const uint32_t bRowStart = op2(OpIMul, tUint_, kPhi, n);
    for (uint32_t j = 0; j < kTiles; j++) matB[j] = loadMatrix(tMatB_, b_, op2(OpIAdd, tUint_, bRowStart, col[j]), n);
    for (uint32_t i = 0; i < kTiles; i++)
      for (uint32_t j = 0; j < kTiles; j++)
        emit(code_, flavor_ == Flavor::KHR ? OpCooperativeMatrixMulAddKHR : OpCooperativeMatrixMulAddNV,
             {tAcc_, accNext[i][j], matA[i], matB[j], acc[i][j]});
    emit(code_, OpBranch, {cont});

    emit(code_, OpLabel, {cont});
    // Written with emit() instead of op2(), because op2() would take a new id and the phi already
    // expects kNext.
    emit(code_, OpIAdd, {tUint_, kNext, kPhi, cBlock});
    emit(code_, OpBranch, {header});

    // After the loop: store the 64 x 64 tile.
    emit(code_, OpLabel, {merge});
    // The store uses acc, the header's phis, and not accNext: the header dominates this block, but
    // the body does not, as the loop can leave without running it.
    for (uint32_t i = 0; i < kTiles; i++) {
      const uint32_t cRowStart = op2(OpIMul, tUint_, row[i], n);
      for (uint32_t j = 0; j < kTiles; j++) {
        const uint32_t ptr = id();
        emit(code_, OpAccessChain, {tFloatPtr_, ptr, c_, c0, op2(OpIAdd, tUint_, cRowStart, col[j])});
        if (flavor_ == Flavor::KHR)
          emit(code_, OpCooperativeMatrixStoreKHR, {ptr, acc[i][j], layoutRowMajor_, n});
        else
          emit(code_, OpCooperativeMatrixStoreNV, {ptr, acc[i][j], n, columnMajorFalse_});
      }
    }
    emit(code_, OpReturn, {});
    emit(code_, OpFunctionEnd, {});
  }

  Flavor flavor_;
  // Ids start at 1 because SPIR-V reserves 0 as invalid; the id fields below use 0 for "not yet
  // assigned".
  uint32_t next_ = 1;
  Words capabilities_, extensions_, memoryModel_, entryPoints_, executionModes_, debug_, annotations_, globals_, code_;
  std::vector<std::pair<uint32_t, uint32_t>> u32Constants_;
  uint32_t tVoid_ = 0, tFn_ = 0, tBool_ = 0, tUint_ = 0, tHalf_ = 0, tFloat_ = 0, tUvec3_ = 0;
  uint32_t tMatA_ = 0, tMatB_ = 0, tAcc_ = 0, zeroAcc_ = 0, layoutRowMajor_ = 0, columnMajorFalse_ = 0;
  uint32_t tPushUintPtr_ = 0, tHalfPtr_ = 0, tFloatPtr_ = 0;
  uint32_t push_ = 0, a_ = 0, b_ = 0, c_ = 0, workgroupId_ = 0, main_ = 0;
};

// Splits words by shifting, so the result does not depend on the host's byte order: the magic
// number 0x07230203 becomes 03 02 23 07.
std::string bytesOf(const Words& words) {
  std::string bytes(words.size() * 4, '\0');
  for (size_t i = 0; i < words.size(); i++)  // SPIR-V files are little-endian
    for (int b = 0; b < 4; b++) bytes[i * 4 + b] = static_cast<char>(words[i] >> (8 * b) & 0xFF);
  return bytes;
}

bool writeFile(const char* path, const std::string& data) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose() is evaluated first, so the file is closed even after a short write. Its result counts
  // as well, since buffered data may fail to reach the disk only at that point.
  return std::fclose(f) == 0 && ok;
}

std::string headerText(const std::string& bytes) {
  std::string h =
      "/* Generated by gen_gemm_fp16: the fp16 cooperative-matrix GEMM compute shader (SPIR-V 1.6). */\n"
      "#ifndef GEMM_FP16_SPV_H\n#define GEMM_FP16_SPV_H\n\n"
      "/* Aligned for vkCreateShaderModule, which reads 32-bit words. */\n"
      "#ifdef __cplusplus\n#define GEMM_FP16_SPV_ALIGN alignas(4)\n#else\n#define GEMM_FP16_SPV_ALIGN "
      "_Alignas(4)\n#endif\n"
      "GEMM_FP16_SPV_ALIGN static const unsigned char gemm_fp16_spv[] = {";
  // The longest piece, a line break, two spaces and "0xff,", has 8 characters plus the NUL, so 16
  // bytes are enough. A new line starts at every twelfth byte.
  char buf[16];
  for (size_t i = 0; i < bytes.size(); i++) {
    std::snprintf(buf, sizeof buf, "%s0x%02x,", i % 12 == 0 ? "\n  " : " ", static_cast<unsigned char>(bytes[i]));
    h += buf;
  }
  h += "\n};\nstatic const unsigned int gemm_fp16_spv_len = " + std::to_string(bytes.size()) + ";\n\n#endif\n";
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const char *spv = nullptr, *header = nullptr, *nv = nullptr;
  // Arguments are read as pairs of option and path. A pair with an unknown option is skipped, and
  // a repeated option keeps its last path.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--spv"))
      spv = argv[i + 1];
    else if (!std::strcmp(argv[i], "--header"))
      header = argv[i + 1];
    else if (!std::strcmp(argv[i], "--nv-check"))
      nv = argv[i + 1];
  }
  // Complete pairs plus the program name make argc odd, so an option without its path gives the
  // usage text, as does a call that names no output.
  if (argc % 2 != 1 || (!spv && !header && !nv)) {
    std::fprintf(stderr, "usage: %s [--spv OUT.spv] [--header OUT.h] [--nv-check OUT.spv]\n", argv[0]);
    return 2;
  }
  const std::string bytes = bytesOf(GemmModule(Flavor::KHR).build());
  // Outputs are written in the order spv, header, nv, and the first failure stops the rest. The NV
  // module is built only if its path was given.
  if ((spv && !writeFile(spv, bytes)) || (header && !writeFile(header, headerText(bytes))) ||
      (nv && !writeFile(nv, bytesOf(GemmModule(Flavor::NV).build())))) {
    std::perror("gen_gemm_fp16");
    return 1;
  }
  return 0;
}
