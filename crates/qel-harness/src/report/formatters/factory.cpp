/*
 * Maps an output format to a new formatter owned by the caller. The JSON and JUnit formatters keep
 * a reference to out, so it must outlive them.
 */
#include "report/formatters/factory.hpp"

#include "report/formatters/json.hpp"
#include "report/formatters/junit.hpp"
#include "report/formatters/terse.hpp"

namespace qel_harness::detail {

std::unique_ptr<Formatter> make_formatter(OutputFormat format, Output& out,
                                          PrettySettings settings) {
  switch (format) {
    case OutputFormat::Terse: return std::make_unique<TerseFormatter>(out, std::move(settings));
    case OutputFormat::Json: return std::make_unique<JsonFormatter>(out, settings.show_output);
    case OutputFormat::Junit: return std::make_unique<JunitFormatter>(out, settings.show_output);
    case OutputFormat::Pretty: break;
  }
  // Pretty breaks out of the switch to here, so a value outside the enumerators also yields a
  // formatter.
  return std::make_unique<PrettyFormatter>(out, std::move(settings));
}

}  // namespace qel_harness::detail
