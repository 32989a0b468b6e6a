// The 32-channel output board: boards/output-board.json, built in and parsed once.
#include "board/output_board.h"

namespace sim {

// The file's text (generated source).
extern const std::string_view kOutputBoardJson;

const BoardSpec& output_board() {
  static const BoardSpec spec = parse_board_json(kOutputBoardJson, "boards/output-board.json");
  return spec;
}

}  // namespace sim
