// SPDX-License-Identifier: Apache-2.0
// Structural checks of the generated cooperative-matrix GEMM module. Debian's
// SPIRV-Tools predate SPV_KHR_cooperative_matrix, so the module is decoded
// here against a small grammar of the instructions it uses; spirv-dis reads a
// copy without the cooperative-matrix instructions, and spirv-val checks the
// generator's NV-extension variant of the same shader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gemm_fp16_spv.h"
#include "process.hpp"

namespace {

// Decodes the generated SPIR-V module into instructions, checks its structure and then executes it
// on small matrices. The words pass through decode, which tests them against kGrammar; Facts
// indexes the result by id, and the fixture hands both to the structural tests. Interpreter walks
// the same instructions for each workgroup and its output is compared with a plain matrix product.
// The last tests run external SPIR-V tools when they are installed and skip otherwise. Decoding
// has to succeed first, since everything after it relies on operands having the expected kinds.
constexpr uint32_t kOpTypeCoopMatKHR = 4456, kOpCoopMatLoadKHR = 4457, kOpCoopMatStoreKHR = 4458,
                   kOpCoopMatMulAddKHR = 4459;
// Operand of the OpCapability that enables the opcodes above. The masking test must remove this
// declaration along with those instructions.
constexpr uint32_t kCapCoopMatKHR = 6022;

// Operand shape per opcode: T result type, R result id, i id, l one literal
// word, s literal string, '*' = any number more of the following kind.
struct OpInfo {
  // Used in failure messages only; decoding goes by the numeric key of the map.
  const char* name;
  // For example "TRi*l" reads a type, a result id, one id and then as many literal words as
  // remain, possibly none.
  const char* shape;
};
// Any opcode without an entry is a decoding error, so a generator that starts to use a new
// instruction needs a line here, and an Interpreter case if it occurs inside the function.
const std::map<uint32_t, OpInfo> kGrammar = {
    {5, {"OpName", "is"}},
    {6, {"OpMemberName", "ils"}},
    {10, {"OpExtension", "s"}},
    {14, {"OpMemoryModel", "ll"}},
    {15, {"OpEntryPoint", "lis*i"}},
    {16, {"OpExecutionMode", "il*l"}},
    {17, {"OpCapability", "l"}},
    {19, {"OpTypeVoid", "R"}},
    {20, {"OpTypeBool", "R"}},
    {21, {"OpTypeInt", "Rll"}},
    {22, {"OpTypeFloat", "Rl"}},
    {23, {"OpTypeVector", "Ril"}},
    {29, {"OpTypeRuntimeArray", "Ri"}},
    {30, {"OpTypeStruct", "R*i"}},
    {32, {"OpTypePointer", "Rli"}},
    {33, {"OpTypeFunction", "Ri*i"}},
    {43, {"OpConstant", "TRl"}},  // 32-bit types only in this module
    {44, {"OpConstantComposite", "TR*i"}},
    {50, {"OpSpecConstant", "TRl"}},
    {51, {"OpSpecConstantComposite", "TR*i"}},
    {54, {"OpFunction", "TRli"}},
    {56, {"OpFunctionEnd", ""}},
    {59, {"OpVariable", "TRl"}},
    {61, {"OpLoad", "TRi*l"}},
    {65, {"OpAccessChain", "TRi*i"}},
    {71, {"OpDecorate", "il*l"}},
    {72, {"OpMemberDecorate", "ill*l"}},
    {81, {"OpCompositeExtract", "TRi*l"}},
    {128, {"OpIAdd", "TRii"}},
    {132, {"OpIMul", "TRii"}},
    {176, {"OpULessThan", "TRii"}},
    {245, {"OpPhi", "TR*i"}},
    {246, {"OpLoopMerge", "iil*l"}},
    {248, {"OpLabel", "R"}},
    {249, {"OpBranch", "i"}},
    {250, {"OpBranchConditional", "iii*l"}},
    {253, {"OpReturn", ""}},
    {kOpTypeCoopMatKHR, {"OpTypeCooperativeMatrixKHR", "Riiiii"}},
    // Loads and stores always carry the stride here (row-major needs it).
    {kOpCoopMatLoadKHR, {"OpCooperativeMatrixLoadKHR", "TRiii*l"}},
    {kOpCoopMatStoreKHR, {"OpCooperativeMatrixStoreKHR", "iiii*l"}},
    {kOpCoopMatMulAddKHR, {"OpCooperativeMatrixMulAddKHR", "TRiii*l"}},
};

// One decoded instruction, with its operands sorted by kind. Order is kept within ids and within
// literals, but not between the two.
struct Inst {
  uint32_t op = 0;
  std::vector<uint32_t> words;  // operands, without the first word
  // Zero means that the instruction has none, as 0 is not a valid SPIR-V id.
  uint32_t type = 0, result = 0;
  std::vector<uint32_t> ids;  // id operands other than T and R
  std::vector<uint32_t> literals;
  std::string str;  // the string operand, if any
};

struct Module {
  // The five leading words: magic number, version, generator, id bound and schema.
  std::vector<uint32_t> header;
  std::vector<Inst> insts;
  std::string error;  // first decoding error
};

// Decodes words against kGrammar; stops at the first inconsistency.
Module decode(const std::vector<uint32_t>& words) {
  Module m;
  // Without this check the header copy below would read past the end of a short vector.
  if (words.size() < 5) {
    m.error = "shorter than the header";
    return m;
  }
  m.header.assign(words.begin(), words.begin() + 5);
  for (size_t at = 5; at < words.size();) {
    // The first word packs the length, itself included, in the high half and the opcode in the low
    // half. 0x00020011 is a two-word instruction with opcode 17, OpCapability.
    const uint32_t count = words[at] >> 16, op = words[at] & 0xFFFF;
    std::ostringstream where;
    where << "word " << at << " (opcode " << op << ")";
    // A count of zero would leave the position unchanged and loop forever; one that is too large
    // would copy words from beyond the vector.
    if (count == 0 || at + count > words.size()) {
      m.error = where.str() + ": word count " + std::to_string(count) + " runs past the end";
      return m;
    }
    auto g = kGrammar.find(op);
    if (g == kGrammar.end()) {
      m.error = where.str() + ": opcode not expected in this module";
      return m;
    }
    Inst in;
    in.op = op;
    in.words.assign(words.begin() + at + 1, words.begin() + at + count);
    // Index of the next unread operand word; every kind below advances it by what it consumes.
    size_t w = 0;
    for (const char* s = g->second.shape; *s; s++) {
      const bool repeated = *s == '*';
      // For '*' the pointer moves on to the kind that follows, so the pair is handled in one pass
      // of the outer loop.
      const char kind = repeated ? *++s : *s;
      do {
        if (w >= in.words.size()) {
          // A repeated operand may occur zero times, so running out of words ends the repetition;
          // for a single operand it is an error.
          if (repeated) break;
          m.error = where.str() + ": " + g->second.name + " is missing operands";
          return m;
        }
        if (kind == 'T') in.type = in.words[w++];
        if (kind == 'R') in.result = in.words[w++];
        if (kind == 'i') in.ids.push_back(in.words[w++]);
        if (kind == 'l') in.literals.push_back(in.words[w++]);
        if (kind == 's') {
          // SPIR-V puts the first character in the lowest byte of a word, so on a little-endian
          // host the words can be read directly as text.
          const char* bytes = reinterpret_cast<const char*>(&in.words[w]);
          const size_t maxLen = (in.words.size() - w) * 4;
          // The search is limited to this instruction's words, so a missing terminator is reported
          // instead of running into other memory.
          const size_t len = strnlen(bytes, maxLen);
          if (len == maxLen) {
            m.error = where.str() + ": unterminated string";
            return m;
          }
          in.str.assign(bytes, len);
          // The terminator takes space too: "main" has four bytes and fills two words, while a
          // three-byte string fits in one.
          w += len / 4 + 1;
        }
      } while (repeated);
    }
    // Leftover words mean that the word count and the shape disagree, which is how a count that is
    // too large but still inside the module is caught.
    if (w != in.words.size()) {
      m.error = where.str() + ": " + g->second.name + " has " + std::to_string(in.words.size() - w) +
                " operand words too many";
      return m;
    }
    m.insts.push_back(std::move(in));
    at += count;
  }
  return m;
}

std::vector<uint32_t> moduleWords() {
  // Rounds down to whole words; the header test separately requires the byte length to be a
  // multiple of 4.
  std::vector<uint32_t> w(gemm_fp16_spv_len / 4);
  // Copying avoids reading the embedded bytes through a pointer of another type and gives tests
  // words they may alter.
  std::memcpy(w.data(), gemm_fp16_spv, w.size() * 4);
  return w;
}

// A file that cannot be opened yields an empty vector, which callers detect through their minimum
// size check.
std::vector<uint32_t> readWords(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> w(bytes.size() / 4);
  std::memcpy(w.data(), bytes.data(), w.size() * 4);
  return w;
}

// Index of facts about the decoded module.
struct Facts {
  // The pointers lead into the module's insts vector, so the module must outlive this object and
  // its instructions must not be added to or moved.
  std::map<uint32_t, const Inst*> def;  // result id -> defining instruction
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, std::vector<std::vector<uint32_t>>> decorations;  // id -> {decoration, args...}
  // The key is the struct type's id and the member index.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::vector<uint32_t>>> memberDecorations;
  std::map<std::pair<uint32_t, uint32_t>, std::string> memberNames;
  explicit Facts(const Module& m) {
    for (const auto& in : m.insts) {
      if (in.result) def[in.result] = &in;
      // The bare opcodes are those of kGrammar: 5 and 6 carry names, 71 and 72 decorations.
      if (in.op == 5) names[in.ids[0]] = in.str;
      if (in.op == 6) memberNames[{in.ids[0], in.literals[0]}] = in.str;
      if (in.op == 71) decorations[in.ids[0]].push_back(in.literals);
      // The first literal is the member index and goes into the key; what is left has the same
      // form as for OpDecorate, for example {35, 0} for offset 0.
      if (in.op == 72)
        memberDecorations[{in.ids[0], in.literals[0]}].push_back({in.literals.begin() + 1, in.literals.end()});
    }
  }
  // The whole entry must match, arguments included: {33, 1} finds binding 1 and no other. An id
  // without decorations gives false.
  bool decorated(uint32_t id, std::vector<uint32_t> d) const {
    auto it = decorations.find(id);
    if (it == decorations.end()) return false;
    for (const auto& x : it->second)
      if (x == d) return true;
    return false;
  }
  bool memberDecorated(uint32_t type, uint32_t member, std::vector<uint32_t> d) const {
    auto it = memberDecorations.find({type, member});
    if (it == memberDecorations.end()) return false;
    for (const auto& x : it->second)
      if (x == d) return true;
    return false;
  }
  uint32_t constant(uint32_t id) const {
    auto it = def.find(id);
    // Only a plain OpConstant counts. A specialization constant or an unknown id gives UINT32_MAX,
    // which differs from every value the tests expect.
    return it != def.end() && it->second->op == 43 ? it->second->literals[0] : UINT32_MAX;
  }
};

// Decodes the embedded module anew for each test, so the tests share no state.
class GemmModule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = decode(moduleWords());
    // A fatal failure in SetUp keeps the test body from running on a module that was only partly
    // decoded.
    ASSERT_EQ(m_.error, "");
  }
  // Returns the instructions with this opcode in module order. The pointers refer to m_ and stay
  // valid as long as the fixture does not change it.
  std::vector<const Inst*> all(uint32_t op) const {
    std::vector<const Inst*> r;
    for (const auto& in : m_.insts)
      if (in.op == op) r.push_back(&in);
    return r;
  }
  Module m_;
};

TEST_F(GemmModule, HeaderAndModuleLevelInstructions) {
  ASSERT_EQ(gemm_fp16_spv_len % 4, 0u);
  // An API that takes the code as 32-bit words needs the embedded bytes to be aligned accordingly.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(gemm_fp16_spv) % 4, 0u);
  // The magic number also shows the byte order: it reads as this value only if the words are in
  // host order.
  EXPECT_EQ(m_.header[0], 0x07230203u);
  EXPECT_EQ(m_.header[1], 0x00010600u);  // SPIR-V 1.6
  EXPECT_EQ(m_.header[4], 0u);

  std::set<uint32_t> caps;
  for (auto* in : all(17)) caps.insert(in->literals[0]);
  EXPECT_EQ(caps, (std::set<uint32_t>{1, 9, 4433, 5345, kCapCoopMatKHR}));  // Shader Float16 SB16 VMM CoopMatKHR
  auto ext = all(10);
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0]->str, "SPV_KHR_cooperative_matrix");
  auto mm = all(14);
  ASSERT_EQ(mm.size(), 1u);
  EXPECT_EQ(mm[0]->literals, (std::vector<uint32_t>{0, 3}));  // Logical, Vulkan

  // Logical layout: each section comes after the ones before it.
  const std::vector<std::set<uint32_t>> order = {{17}, {10}, {14}, {15}, {16}, {5, 6}, {71, 72}};
  size_t section = 0;
  for (const auto& in : m_.insts) {
    // Opcodes not in the list get rank 7, so once a type or constant has appeared, a later name or
    // decoration has a lower rank and fails.
    size_t s = order.size();  // types, constants, variables, function
    for (size_t k = 0; k < order.size(); k++)
      if (order[k].count(in.op)) s = k;
    EXPECT_GE(s, section) << kGrammar.at(in.op).name << " out of order";
    section = std::max(section, s);
  }
}

TEST_F(GemmModule, EveryIdDefinedOnceBeforeUse) {
  // The header's fourth word, which must be greater than every id in the module.
  const uint32_t bound = m_.header[3];
  std::set<uint32_t> defined;
  // Forward references are allowed only in these places.
  const std::set<uint32_t> forwardOk = {5, 6, 15, 16, 71, 72, 245, 246, 249, 250};
  std::set<uint32_t> allDefs;
  // A first pass collects all definitions, so that the second can tell an id that is never defined
  // from one that is merely defined later.
  for (const auto& in : m_.insts)
    if (in.result) {
      EXPECT_LT(in.result, bound);
      EXPECT_TRUE(allDefs.insert(in.result).second) << "id " << in.result << " defined twice";
    }
  for (const auto& in : m_.insts) {
    std::vector<uint32_t> uses = in.ids;
    if (in.type) uses.push_back(in.type);
    for (uint32_t id : uses) {
      EXPECT_TRUE(allDefs.count(id)) << kGrammar.at(in.op).name << " uses undefined id " << id;
      if (!forwardOk.count(in.op)) {
        EXPECT_TRUE(defined.count(id)) << kGrammar.at(in.op).name << " uses id " << id << " before its definition";
      }
    }
    // Added after the uses have been checked, so an instruction that refers to its own result is
    // reported as well.
    if (in.result) defined.insert(in.result);
  }
  // The set is ordered, so its last element is the highest id. The bound must be exactly one more,
  // which leaves no slack in the header.
  EXPECT_EQ(*allDefs.rbegin() + 1, bound);
}

TEST_F(GemmModule, EntryPointAndInterface) {
  Facts f(m_);
  auto ep = all(15);
  ASSERT_EQ(ep.size(), 1u);
  EXPECT_EQ(ep[0]->literals[0], 5u);  // GLCompute
  EXPECT_EQ(ep[0]->str, "main");
  EXPECT_EQ(f.def.at(ep[0]->ids[0])->op, 54u);  // names the function
  // The first id is the function itself; the interface variables follow it.
  std::set<uint32_t> listed(ep[0]->ids.begin() + 1, ep[0]->ids.end());
  std::set<uint32_t> globals;
  // Since SPIR-V 1.4 the entry point must list all module-level variables it uses, not just inputs
  // and outputs. Storage class 7 is Function and marks locals.
  for (auto* v : all(59))
    if (v->literals[0] != 7) globals.insert(v->result);  // every non-Function variable
  EXPECT_EQ(listed, globals);
  EXPECT_EQ(listed.size(), 5u);  // workgroup id, push constants, three buffers

  auto modes = all(16);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0]->literals, (std::vector<uint32_t>{17, 1, 1, 1}));  // LocalSize 1 1 1
}

TEST_F(GemmModule, BuffersPushConstantAndSpecialization) {
  Facts f(m_);
  // Storage buffers: binding -> block name, member name, element width, access.
  struct Want {
    uint32_t binding;
    std::string block, member;
    uint32_t width, stride, access;  // NonWritable 24, NonReadable 25
  } want[] = {{0, "ABuf", "A", 16, 2, 24}, {1, "BBuf", "B", 16, 2, 24}, {2, "CBuf", "C", 32, 4, 25}};
  // For each buffer the check goes from variable to pointer, block, run-time array and element
  // type, following ids instead of names.
  for (const auto& w : want) {
    SCOPED_TRACE(w.block);
    const Inst* var = nullptr;
    for (auto* v : all(59))
      if (f.decorated(v->result, {33, w.binding})) var = v;  // Binding
    // Fatal, because the lines below dereference the variable.
    ASSERT_NE(var, nullptr);
    EXPECT_TRUE(f.decorated(var->result, {34, 0}));  // DescriptorSet 0
    EXPECT_EQ(var->literals[0], 12u);                // StorageBuffer
    const Inst* ptr = f.def.at(var->type);
    ASSERT_EQ(ptr->op, 32u);
    EXPECT_EQ(ptr->literals[0], 12u);
    const uint32_t block = ptr->ids[0];
    ASSERT_EQ(f.def.at(block)->op, 30u);
    EXPECT_EQ(f.names[block], w.block);
    EXPECT_EQ(f.memberNames[std::make_pair(block, 0u)], w.member);
    EXPECT_TRUE(f.decorated(block, {2}));  // Block
    // Decoration 35 is Offset: the array starts at the beginning of the buffer.
    EXPECT_TRUE(f.memberDecorated(block, 0, {35, 0}));
    EXPECT_TRUE(f.memberDecorated(block, 0, {w.access}));
    const Inst* arr = f.def.at(f.def.at(block)->ids[0]);
    ASSERT_EQ(arr->op, 29u);  // run-time array
    // Decoration 6 is ArrayStride in bytes. It must equal the element size, 2 for 16-bit and 4 for
    // 32-bit floats, so that the elements lie without gaps.
    EXPECT_TRUE(f.decorated(arr->result, {6, w.stride}));
    const Inst* elem = f.def.at(arr->ids[0]);
    EXPECT_EQ(elem->op, 22u);  // float
    EXPECT_EQ(elem->literals[0], w.width);
  }

  // Push { uint N } at offset 0.
  int pushVars = 0;
  for (auto* v : all(59)) {
    // Storage class 9 is PushConstant.
    if (v->literals[0] != 9) continue;
    pushVars++;
    const uint32_t block = f.def.at(v->type)->ids[0];
    EXPECT_EQ(f.names[block], "Push");
    EXPECT_EQ(f.memberNames[std::make_pair(block, 0u)], "N");
    EXPECT_TRUE(f.decorated(block, {2}));
    EXPECT_TRUE(f.memberDecorated(block, 0, {35, 0}));
    ASSERT_EQ(f.def.at(block)->ids.size(), 1u);
    const Inst* n = f.def.at(f.def.at(block)->ids[0]);
    EXPECT_EQ(n->op, 21u);
    // Width 32 and signedness 0, an unsigned 32-bit integer.
    EXPECT_EQ(n->literals, (std::vector<uint32_t>{32, 0}));
  }
  EXPECT_EQ(pushVars, 1);

  // Spec constant 0: the workgroup's x size (default 1) and SUBGROUP_SIZE (default 64).
  std::map<std::string, uint32_t> specDefaults;
  for (auto* s : all(50)) {
    // Decoration 1 is SpecId. Both constants carry id 0, so one specialization value sets the
    // workgroup's width and SUBGROUP_SIZE together.
    EXPECT_TRUE(f.decorated(s->result, {1, 0})) << f.names[s->result];
    specDefaults[f.names[s->result]] = s->literals[0];
  }
  EXPECT_EQ(specDefaults, (std::map<std::string, uint32_t>{{"SUBGROUP_SIZE", 64}, {"local_size_x", 1}}));
  auto wg = all(51);
  ASSERT_EQ(wg.size(), 1u);
  EXPECT_TRUE(f.decorated(wg[0]->result, {11, 25}));  // BuiltIn WorkgroupSize
  ASSERT_EQ(wg[0]->ids.size(), 3u);
  // The x size has to refer to the specialization constant; a plain constant here would keep the
  // workgroup at a fixed width whatever value is supplied.
  EXPECT_EQ(f.names[wg[0]->ids[0]], "local_size_x");
  EXPECT_EQ(f.constant(wg[0]->ids[1]), 1u);
  EXPECT_EQ(f.constant(wg[0]->ids[2]), 1u);
}

TEST_F(GemmModule, CooperativeMatrixTypesAndKernelShape) {
  Facts f(m_);
  // (component width, use) of each matrix type; all 16 x 16, subgroup scope.
  std::set<std::pair<uint32_t, uint32_t>> types;
  std::map<uint32_t, uint32_t> useOf;
  // The ids of the type are, in order, component type, scope, rows, columns and use.
  for (auto* t : all(kOpTypeCoopMatKHR)) {
    EXPECT_EQ(f.constant(t->ids[1]), 3u);  // Subgroup
    EXPECT_EQ(f.constant(t->ids[2]), 16u);
    EXPECT_EQ(f.constant(t->ids[3]), 16u);
    const uint32_t use = f.constant(t->ids[4]);
    types.insert({f.def.at(t->ids[0])->literals[0], use});
    useOf[t->result] = use;
  }
  // Use 0 is the A operand, 1 is B and 2 is the accumulator: half-precision inputs are summed in
  // 32-bit floats.
  EXPECT_EQ(types, (std::set<std::pair<uint32_t, uint32_t>>{{16, 0}, {16, 1}, {32, 2}}));

  // Per k step: four A and four B loads, sixteen multiply-adds; sixteen stores after the loop.
  std::map<uint32_t, int> loadsByUse;
  for (auto* l : all(kOpCoopMatLoadKHR)) {
    // Counted by the use of the loaded type. A load into the accumulator type would add a third
    // key and fail the comparison below.
    loadsByUse[useOf.at(l->type)]++;
    EXPECT_EQ(f.constant(l->ids[1]), 0u);  // RowMajorKHR
  }
  EXPECT_EQ(loadsByUse, (std::map<uint32_t, int>{{0, 4}, {1, 4}}));
  auto mads = all(kOpCoopMatMulAddKHR);
  EXPECT_EQ(mads.size(), 16u);
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  for (auto* m : mads) {
    EXPECT_EQ(useOf.at(m->type), 2u);
    // Only the two factors go into the pair. Sixteen instructions with sixteen distinct pairs
    // leave no combination out and none repeated.
    pairs.insert({m->ids[0], m->ids[1]});
  }
  EXPECT_EQ(pairs.size(), 16u);  // every A block against every B block
  auto stores = all(kOpCoopMatStoreKHR);
  EXPECT_EQ(stores.size(), 16u);
  // A store's ids are pointer, object, layout and stride, so the layout is at index 2 here but at
  // index 1 for a load.
  for (auto* s : stores) EXPECT_EQ(f.constant(s->ids[2]), 0u);
  EXPECT_EQ(all(246).size(), 1u);  // the k loop is the only loop
}

// Runs the module's function for every workgroup of an N/64 x N/64 dispatch,
// reading cooperative-matrix loads and stores as the KHR extension defines
// them (element (r, c) of a row-major matrix at pointer + r * stride + c).
// Half-precision values are held as floats: the test data are small integers.
class Interpreter {
 public:
  explicit Interpreter(const Module& m) : m_(m), f_(m) {
    // One scan gathers everything that execution looks up by id, so that run can jump and resolve
    // pointers without searching.
    for (size_t i = 0; i < m.insts.size(); i++) {
      const Inst& in = m.insts[i];
      if (in.op == 248) labels_[in.result] = i;
      // Execution starts at the instruction after OpFunction. Zero means not found yet, so the
      // first function is taken.
      if (in.op == 54 && !entry_) entry_ = i + 1;
      // Decoration {11, 26} is BuiltIn WorkgroupId, the only input variable that run supplies.
      if (in.op == 59 && f_.decorated(in.result, {11, 26})) workgroupId_ = in.result;
      if (in.op == 59 && in.literals[0] == 9) push_ = in.result;
      if (in.op == 59)
        for (uint32_t b = 0; b < 3; b++)
          if (f_.decorated(in.result, {33, b})) binding_[in.result] = b;
      if (in.op == kOpTypeCoopMatKHR) use_[in.result] = f_.constant(in.ids[4]);
    }
  }

  // Returns an error text, or "" when every workgroup ran to OpReturn.
  std::string dispatch(uint32_t n, std::vector<float>* buffers[3]) {
    // Each workgroup covers a 64 x 64 tile of C, so N = 128 gives a 2 x 2 dispatch. The division
    // rounds down, so N must be a multiple of 64 for the whole matrix to be covered.
    for (uint32_t y = 0; y < n / 64; y++)
      for (uint32_t x = 0; x < n / 64; x++) {
        std::string err = run(n, x, y, buffers);
        if (!err.empty()) return err;
      }
    return "";
  }

 private:
  // Holds any kind of value the function handles; which fields matter depends on the instruction
  // that produced it.
  struct Value {
    uint32_t u = 0;
    std::vector<float> m;  // 16 x 16, row-major
    int buffer = -1;       // pointer: binding, or 3 for the push constant
    // Element offset within the buffer, not a byte offset.
    uint32_t index = 0;
  };

  std::string run(uint32_t n, uint32_t wx, uint32_t wy, std::vector<float>* buffers[3]) {
    // Created anew for each workgroup, so nothing computed in one can leak into the next; they
    // share only the buffers.
    std::map<uint32_t, Value> v;
    // Constants enter the map on first use. The returned references stay valid while later calls
    // insert, because std::map does not move its elements; the multiply-add case holds three of
    // them at once.
    auto get = [&](uint32_t id) -> const Value& {
      auto it = v.find(id);
      if (it != v.end()) return it->second;
      Value& c = v[id];
      // An id the module does not define makes at() throw; one that is defined but neither
      // computed nor a constant reads as zero.
      const Inst* d = f_.def.at(id);
      if (d->op == 43) c.u = d->literals[0];
      if (d->op == 44) c.m.assign(256, 0.0f);  // the zero accumulator (0.0f is all-zero bits)
      return c;
    };
    size_t pc = entry_;
    // The current and the preceding block's label ids. A phi chooses its input by the preceding
    // one.
    uint32_t block = 0, previous = 0;
    // The limit turns a loop that does not end into an error message instead of a hanging test.
    for (int steps = 0; steps < 10000000; steps++) {
      const Inst& in = m_.insts.at(pc++);
      switch (in.op) {
        case 248:
          // A block is entered only through its label, by a jump or from the function's start, so
          // this is the one place where the predecessor has to be recorded.
          previous = block;
          block = in.result;
          {
            // Phis of a block read their inputs together.
            std::vector<std::pair<uint32_t, Value>> phis;
            // Consumes all phis at the head of the block and leaves pc at the first ordinary
            // instruction, which is why the switch has no case for 245.
            for (; m_.insts[pc].op == 245; pc++) {
              const Inst& phi = m_.insts[pc];
              bool found = false;
              for (size_t k = 0; k + 1 < phi.ids.size(); k += 2)
                if (phi.ids[k + 1] == previous) {
                  phis.push_back({phi.result, get(phi.ids[k])});
                  found = true;
                }
              if (!found) return "phi without the predecessor block";
            }
            // Written only after all inputs have been read; otherwise a phi that takes another
            // phi's old value would see the new one.
            for (auto& [id, val] : phis) v[id] = val;
          }
          break;
        case 61: {  // OpLoad
          const uint32_t from = in.ids[0];
          Value r;
          if (from == workgroupId_) {
            r.m = {float(wx), float(wy), 0};  // a uvec3 in m
          } else if (get(from).buffer == 3) {
            // The push block has one member, N, so any load through that pointer yields n.
            r.u = n;
          } else {
            return "unexpected load";
          }
          v[in.result] = r;
          break;
        }
        case 81: {  // OpCompositeExtract
          Value r;
          // Workgroup coordinates are small whole numbers, so passing through float loses nothing;
          // at() throws for a component that does not exist.
          r.u = static_cast<uint32_t>(get(in.ids[0]).m.at(in.literals[0]));
          v[in.result] = r;
          break;
        }
        case 65: {  // OpAccessChain
          Value r;
          // The push block needs no index. For buffers, ids[1] selects the member and ids[2] the
          // array element.
          if (in.ids[0] == push_) {
            r.buffer = 3;
          } else {
            r.buffer = static_cast<int>(binding_.at(in.ids[0]));
            if (get(in.ids[1]).u != 0) return "access chain into a member other than 0";
            r.index = get(in.ids[2]).u;
          }
          v[in.result] = r;
          break;
        }
        case 128:
          // Unsigned arithmetic wraps at 32 bits, as OpIAdd does. In the loop the result replaces
          // that of the previous pass.
          v[in.result].u = get(in.ids[0]).u + get(in.ids[1]).u;
          break;
        case 132:
          v[in.result].u = get(in.ids[0]).u * get(in.ids[1]).u;
          break;
        case 176:
          v[in.result].u = get(in.ids[0]).u < get(in.ids[1]).u;
          break;
        // OpLoopMerge only declares the loop's structure; the branch after it does the jumping.
        case 246:
          break;
        case 249:
          // Lands on the OpLabel itself, so its case runs and updates the blocks and phis.
          pc = labels_.at(in.ids[0]);
          break;
        case 250:
          pc = labels_.at(get(in.ids[0]).u ? in.ids[1] : in.ids[2]);
          break;
        case kOpCoopMatLoadKHR: {
          const Value& p = get(in.ids[0]);
          // Only bindings 0 and 1 may be read, in line with the NonReadable decoration on C.
          if (p.buffer < 0 || p.buffer > 1 || get(in.ids[1]).u != 0) return "load from C or not row-major";
          const uint32_t stride = get(in.ids[2]).u;
          const std::vector<float>& buf = *buffers[p.buffer];
          Value r;
          r.m.resize(256);
          for (uint32_t row = 0; row < 16; row++)
            for (uint32_t col = 0; col < 16; col++) {
              // With stride 128 and index 0, row 1 and column 2 read element 130. The sum is
              // formed in size_t, so a large index cannot wrap round and seem to be in range.
              const size_t at = size_t(p.index) + size_t(row) * stride + col;
              if (at >= buf.size()) return "load past the end of a buffer";
              r.m[row * 16 + col] = buf[at];
            }
          v[in.result] = r;
          break;
        }
        case kOpCoopMatMulAddKHR: {
          const Value &a = get(in.ids[0]), &b = get(in.ids[1]), &c = get(in.ids[2]);
          // Checks that the first factor was loaded as an A matrix and the second as a B matrix,
          // which the arithmetic below could not tell apart.
          if (use_.at(f_.def.at(in.ids[0])->type) != 0 || use_.at(f_.def.at(in.ids[1])->type) != 1)
            return "multiply-add operands of the wrong use";
          // Starts from a copy of the accumulator, so products are added to earlier k steps and
          // the input value stays unchanged.
          Value r = c;
          for (int i = 0; i < 16; i++)
            for (int j = 0; j < 16; j++)
              for (int k = 0; k < 16; k++) r.m[i * 16 + j] += a.m[i * 16 + k] * b.m[k * 16 + j];
          v[in.result] = r;
          break;
        }
        case kOpCoopMatStoreKHR: {
          const Value& p = get(in.ids[0]);
          if (p.buffer != 2 || get(in.ids[2]).u != 0) return "store not to C or not row-major";
          const uint32_t stride = get(in.ids[3]).u;
          const Value& obj = get(in.ids[1]);
          std::vector<float>& buf = *buffers[2];
          for (uint32_t row = 0; row < 16; row++)
            for (uint32_t col = 0; col < 16; col++) {
              const size_t at = size_t(p.index) + size_t(row) * stride + col;
              if (at >= buf.size()) return "store past the end of C";
              // at() throws if the stored object does not hold a full 16 x 16 matrix.
              buf[at] = obj.m.at(row * 16 + col);
            }
          break;
        }
        case 253:
          return "";
        default:
          // The name lookup cannot fail, because decode accepts only opcodes that are in kGrammar.
          return std::string("cannot run ") + kGrammar.at(in.op).name;
      }
    }
    return "no OpReturn after ten million steps";
  }

  // Held by reference, and f_ points into it as well, so the module must live as long as the
  // interpreter.
  const Module& m_;
  Facts f_;
  std::map<uint32_t, size_t> labels_;
  std::map<uint32_t, uint32_t> binding_, use_;
  // Index into insts; the other ids below use 0 for not found.
  size_t entry_ = 0;
  uint32_t workgroupId_ = 0, push_ = 0;
};

TEST_F(GemmModule, ComputesTheProductTileByTile) {
  // N = 128: four workgroups, eight steps of k. Small integers keep every
  // sum exact in float arithmetic.
  const uint32_t n = 128;
  // C starts with a value no product can reach, so an element that no workgroup writes is counted
  // as wrong.
  std::vector<float> a(n * n), b(n * n), c(n * n, -1e9f), want(n * n, 0);
  for (uint32_t i = 0; i < n * n; i++) {
    // The values run from -5 to 5 for A and -6 to 6 for B, so a sum of 128 products stays within
    // 3840, far below the 2^24 up to which a float holds every integer.
    a[i] = float(int(i * 7 % 11) - 5);
    b[i] = float(int(i * 5 % 13) - 6);
  }
  for (uint32_t r = 0; r < n; r++)
    for (uint32_t k = 0; k < n; k++)
      for (uint32_t col = 0; col < n; col++) want[r * n + col] += a[r * n + k] * b[k * n + col];
  std::vector<float>* buffers[3] = {&a, &b, &c};
  // An error text means that execution stopped early, in which case comparing C would say little.
  ASSERT_EQ(Interpreter(m_).dispatch(n, buffers), "");
  size_t wrong = 0;
  // Counting mismatches gives one failure line instead of up to 16384.
  for (uint32_t i = 0; i < n * n; i++) wrong += c[i] != want[i];
  EXPECT_EQ(wrong, 0u) << "C[0] = " << c[0] << ", want " << want[0];
}

TEST(GemmModuleDecoder, RejectsInconsistentWordCounts) {
  auto words = moduleWords();
  // The unmodified words must decode, or the errors below would prove nothing.
  ASSERT_EQ(decode(words).error, "");
  // Grow the word count of the first OpCapability so it swallows the next one.
  auto bad = words;
  // Word 5 is the first one after the header. Its count goes from 2 to 3, which leaves one operand
  // more than the single literal that OpCapability takes.
  bad[5] += 1u << 16;
  EXPECT_NE(decode(bad).error, "");
  // A word count running past the end of the module.
  bad = words;
  // The module ends with the one-word OpFunctionEnd. Keeping its opcode and claiming nine words
  // makes the length the only fault.
  bad.back() = bad.back() & 0xFFFF;
  bad.back() |= 9u << 16;
  EXPECT_NE(decode(bad).error, "");
}

// Looks in two fixed directories and not along PATH, so a tool installed elsewhere counts as
// missing and the test is skipped.
bool haveTool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

std::string tempPath(const char* name) {
  const char* tmp = getenv("TMPDIR");
  // The process id keeps test processes that run at the same time from sharing a file; an empty
  // TMPDIR is treated like an unset one.
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + std::to_string(getpid());
}

TEST(GemmModuleTools, DisassemblesWithCooperativeMatrixInstructionsMasked) {
  if (!haveTool("spirv-dis")) GTEST_SKIP() << "spirv-dis not installed (spirv-tools)";
  // Drop what these tools cannot read; everything else stays byte for byte.
  const auto words = moduleWords();
  // The header is copied unchanged. Its bound still covers the remaining ids, and gaps in the
  // numbering are allowed.
  std::vector<uint32_t> masked(words.begin(), words.begin() + 5);
  size_t dropped = 0;
  // Steps by the raw word counts without checking them, which relies on the module being one that
  // decode accepts: a zero count would not advance.
  for (size_t at = 5; at < words.size(); at += words[at] >> 16) {
    const uint32_t op = words[at] & 0xFFFF, count = words[at] >> 16;
    if ((op >= kOpTypeCoopMatKHR && op <= kOpCoopMatMulAddKHR) || (op == 17 && words[at + 1] == kCapCoopMatKHR)) {
      dropped++;
      continue;
    }
    masked.insert(masked.end(), words.begin() + at, words.begin() + at + count);
  }
  // One capability, three matrix types, eight loads, sixteen multiply-adds and sixteen stores, 44
  // in total, the same numbers that the fixture tests require.
  EXPECT_EQ(dropped, 1u + 3 + 8 + 16 + 16);
  const std::string path = tempPath("gemm-masked-");
  {
    // The enclosing block closes and flushes the stream before spirv-dis opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(masked.data()), masked.size() * 4);
  }
  auto r = runProcess("spirv-dis", {path});
  // Removed before the assertion, which would otherwise leave the file behind when it fails.
  unlink(path.c_str());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  for (const char* line :
       {"OpMemoryModel Logical Vulkan", "OpEntryPoint GLCompute %main \"main\" %gl_WorkGroupID %push %a %b %c",
        "OpExtension \"SPV_KHR_cooperative_matrix\"", "OpDecorate %SUBGROUP_SIZE SpecId 0",
        "OpMemberDecorate %CBuf 0 NonReadable", "OpLoopMerge %store %k_next None"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

TEST(GemmModuleTools, NvVariantValidatesForVulkan13) {
  if (!haveTool("spirv-val")) GTEST_SKIP() << "spirv-val not installed (spirv-tools)";
  const std::string path = std::string(TORVANE_BINARY_DIR) + "/generated/gemm_fp16_nv_check.spv";
  // Catches a missing or truncated file with a clear failure before the validator is started.
  ASSERT_GT(readWords(path).size(), 100u);
  auto r = runProcess("spirv-val", {"--target-env", "vulkan1.3", path});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

TEST(GemmModuleTools, ShippedModuleValidatesForVulkan13) {
  if (!haveTool("spirv-val")) GTEST_SKIP() << "spirv-val not installed (spirv-tools)";
  const std::string path = std::string(TORVANE_BINARY_DIR) + "/generated/gemm_fp16.spv";
  ASSERT_GT(readWords(path).size(), 100u);
  auto khr = runProcess("spirv-val", {"--target-env", "vulkan1.3", path});
  // Skips only for this one message, which shows a validator that does not know the capability.
  // Any other failure goes on to the check below and fails the test.
  if (khr.exitStatus != 0 && (khr.out + khr.err).find("Invalid capability operand: 6022") != std::string::npos)
    GTEST_SKIP() << "this spirv-val does not know the KHR cooperative-matrix capability (6022), so the shipped "
                    "module cannot be validated here; the NV variant is";
  EXPECT_EQ(khr.exitStatus, 0) << khr.out << khr.err;
}

}  // namespace
