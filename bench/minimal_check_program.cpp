// The smallest program that does what the self-check does: four trivial checks, each on a
// thread of its own, a result line each and a summary, written with write(2). It is the floor
// for the whole-process time of qel-selfcheck in startup_bench.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace {

void* trivial_check(void*) { return nullptr; }

void write_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  constexpr std::array<std::string_view, 4> LINES = {
      "test tests::decodes_every_qel21_exception_type ... ok\n",
      "test tests::detects_reused_host_transfer_storage ... ok\n",
      "test tests::framing_marks_final_packet ... ok\n",
      "test tests::host_batch_ranges_support_parallel_and_legacy_calls ... ok\n",
  };
  write_text("\nrunning 4 tests\n");
  std::array<pthread_t, LINES.size()> threads{};
  for (auto& thread : threads) {
    if (pthread_create(&thread, nullptr, &trivial_check, nullptr) != 0) return 101;
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    pthread_join(threads[i], nullptr);
    write_text(LINES[i]);
  }
  write_text(
      "\ntest result: ok. 4 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
      "0.00s\n\n");
  return 0;
}
