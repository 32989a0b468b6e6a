// A GDB server around the fake machine, for driving with a real gdb: fake_server [PORT [RUN]].
// RUN is the number of instructions until the run ends (default: none).
#include <cstdlib>
#include <iostream>

#include "app/gdb/server.h"
#include "fake_target.h"

int main(int argc, char** argv) {
  using namespace sim::gdb;
  ListenAddress where;
  where.port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
  const std::uint64_t run = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : ~std::uint64_t{0};
  testing::FakeTarget target(run);
  target.symbols["counter"] = 0x2000'0010;
  target.reset();
  try {
    Server server(target, where, std::cout);
    server.set_slice(1000);
    const End end = server.run();
    if (end == End::Detached) {
      StopReply s;
      while ((s = target.resume(1'000'000)).kind == StopReply::Kind::Running) {
      }
      std::cout << "detached; the run went on: " << s.note << std::endl;
    }
    std::cout << "end: "
              << (end == End::Detached ? "detached"
                  : end == End::Killed ? "killed"
                                       : "exited")
              << ", counter " << target.word(0x2000'0010) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
