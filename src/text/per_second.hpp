#pragma once
// A text that changes only with the second (the time in a log line, a reply's
// Date), made again only when the second changes. The C library's time
// conversions take a process-wide lock, so each thread keeps its own:
//   thread_local text::PerSecond date;
//   const std::string& text = date.At(seconds, [&] { return Format(seconds); });

#include <climits>
#include <string>

namespace text {

class PerSecond {
public:
    template <class Make>
    const std::string& At(long long second, Make make) {
        if (second != second_) {
            text_ = make();
            second_ = second;
        }
        return text_;
    }

private:
    long long second_ = LLONG_MIN;
    std::string text_;
};

}  // namespace text
