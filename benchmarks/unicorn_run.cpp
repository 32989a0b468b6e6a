// Runs a flat Thumb image on Unicorn (a comparison peer, not an oracle): flash at 0x08000000,
// 8 KiB SRAM at 0x20000000, reset through the vector table, stop at the first BKPT.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr std::uint64_t kFlash = 0x08000000, kFlashSize = 64 * 1024;
constexpr std::uint64_t kSram = 0x20000000, kSramSize = 8 * 1024;

void stop_on_exception(uc_engine* uc, std::uint32_t intno, void* user) {
  *static_cast<std::uint32_t*>(user) = intno;
  uc_emu_stop(uc);
}

int fail(const char* what, uc_err e) {
  std::fprintf(stderr, "unicorn_run: %s: %s\n", what, uc_strerror(e));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unicorn_run IMAGE.bin   (a flat image for 0x08000000)\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> image;
  if (in) image.assign(std::istreambuf_iterator<char>(in), {});
  if (!in || image.size() < 8 || image.size() > kFlashSize) {
    std::fprintf(stderr, "unicorn_run: %s: not readable, or not 8 bytes to 64 KiB long\n", argv[1]);
    return 1;
  }

  uc_engine* uc = nullptr;
  uc_err e = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
  if (e != UC_ERR_OK) return fail("uc_open", e);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_map(uc, kSram, kSramSize, UC_PROT_ALL);
  uc_mem_write(uc, kFlash, image.data(), image.size());

  std::uint32_t vectors[2];
  uc_mem_read(uc, kFlash, vectors, sizeof vectors);
  uc_reg_write(uc, UC_ARM_REG_SP, &vectors[0]);
  std::uint32_t intno = ~0u;
  uc_hook hook;
  uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(stop_on_exception), &intno, 1, 0);
  // No end address is reached: the run ends at the BKPT's exception.
  e = uc_emu_start(uc, vectors[1], 0xFFFFFFFF, 0, 0);
  if (e != UC_ERR_OK) return fail("run", e);

  std::printf("{");
  for (int i = 0; i <= 7; ++i) {
    std::uint32_t v;
    uc_reg_read(uc, UC_ARM_REG_R0 + i, &v);
    std::printf("\"r%d\": %u, ", i, v);
  }
  std::uint32_t pc;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  std::printf("\"pc\": %u, \"exception\": %u}\n", pc, intno);
  uc_close(uc);
  return intno == ~0u ? 1 : 0;
}
