#include <qel_driver/tile_exception.hpp>

namespace qel_driver {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view architecture_name;
  bool is_debug;
};

// Indexed by value; the order is the hardware's numbering of exception types.
constexpr std::array<KindInfo, TileException::KIND_COUNT> KINDS = {{
    {"None", "TEXCPT_NONE", false},
    {"RetirementBreak", "TEXCPT_RBRK", true},
    {"PatchedBreak0", "TEXCPT_PBRK0", true},
    {"PatchedBreak1", "TEXCPT_PBRK1", true},
    {"BreakOnSync", "TEXCPT_BOS", true},
    {"FloatingPoint", "TEXCPT_FP", false},
    {"MemoryConflict", "TEXCPT_CONFLICT", false},
    {"InvalidExchangeConfiguration", "TEXCPT_EXCONF", false},
    {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {"InvalidOperand", "TEXCPT_INVALID_OP", false},
    {"InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {"DataBreak", "TEXCPT_DBRK", true},
    {"InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {"ExchangeError", "TEXCPT_EXERR", false},
    {"MemoryError", "TEXCPT_MEMERR", false},
    {"InstructionBreak", "TEXCPT_IBRK", true},
}};

// A TileException can only be built from a value below KIND_COUNT, so
// indexing needs no check.
const KindInfo& info(TileException kind) noexcept { return KINDS[kind.value()]; }

}  // namespace

std::string_view TileException::architecture_name() const noexcept {
  return info(*this).architecture_name;
}

std::string_view TileException::name() const noexcept { return info(*this).name; }

bool TileException::is_debug() const noexcept { return info(*this).is_debug; }

}  // namespace qel_driver
