#pragma once
// The pointer on the test's X display, moved and pressed as a user would (XTest).

namespace vantorile::test {

void fake_pointer_move(int x, int y);
void fake_left_button(bool down);

}  // namespace vantorile::test
