// The report: each section a heading, a line on how it was measured, and a Markdown table
// whose columns line up, so that it reads in a terminal and pastes into a note unchanged.
#pragma once
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

class Table {
 public:
  // The first textColumns columns hold names and are aligned left, the rest figures, right.
  Table(std::vector<std::string> header, std::size_t textColumns)
      : header_(std::move(header)), textColumns_(textColumns) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  void Print(std::FILE* out) const {
    std::vector<std::size_t> width(header_.size(), 3);
    for (std::size_t c = 0; c < header_.size(); ++c) {
      width[c] = std::max(width[c], header_[c].size());
      for (const auto& row : rows_)
        if (c < row.size()) width[c] = std::max(width[c], row[c].size());
    }
    const auto line = [&](const std::vector<std::string>& cells) {
      std::string s = "|";
      for (std::size_t c = 0; c < header_.size(); ++c) {
        const std::string cell = c < cells.size() ? cells[c] : "";
        const std::string pad(width[c] - cell.size(), ' ');
        s += " " + (c < textColumns_ ? cell + pad : pad + cell) + " |";
      }
      std::fprintf(out, "%s\n", s.c_str());
    };
    line(header_);
    std::string rule = "|";
    for (std::size_t c = 0; c < header_.size(); ++c)
      rule += c < textColumns_ ? ":" + std::string(width[c] + 1, '-') + "|" : std::string(width[c] + 1, '-') + ":|";
    std::fprintf(out, "%s\n", rule.c_str());
    for (const auto& row : rows_) line(row);
  }

 private:
  std::vector<std::string> header_;
  std::size_t textColumns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace bench
