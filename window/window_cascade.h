// Where a window goes among the tool's other windows on the same desktop: the first is centred,
// each further one that opens while others are open is moved down and right by a step, so that
// no window hides another exactly.
#pragma once

namespace quill {

class WindowCascade {
  public:
    // Takes the lowest place that no running window of this user holds; the place is given up
    // when this object goes (or the process ends, however it ends).
    WindowCascade();
    ~WindowCascade();
    WindowCascade(const WindowCascade&) = delete;
    WindowCascade& operator=(const WindowCascade&) = delete;

    // 0 for the first window; 0 too when no place could be taken.
    int Place() const { return place_; }

  private:
    int socket_ = -1;
    int place_ = 0;
};

}  // namespace quill
