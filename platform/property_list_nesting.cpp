#include "platform/property_list_nesting.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace platform {
namespace {

// Reads big-endian unsigned integers of 1 to 8 bytes inside the data, or nothing past its end.
class BigEndianReader {
 public:
  explicit BigEndianReader(std::string_view data) : data_(data) {}

  std::optional<uint64_t> read(uint64_t offset, unsigned width) const {
    if (width == 0 || width > 8 || offset > data_.size() || data_.size() - offset < width) return std::nullopt;
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(data_[offset + i]);
    return value;
  }

 private:
  std::string_view data_;
};

// The binary format: objects addressed through an offset table; a trailer of 32 bytes at the end
// names the table, the widths of its entries and of object references, the object count and the
// top object. Containers hold references (dictionaries: keys, then values).
class BinaryNesting {
 public:
  explicit BinaryNesting(std::string_view data) : data_(data), reader_(data) {}

  bool within(size_t max_depth) {
    if (!read_trailer()) return false;
    // Object counts are bounded by the data's size, which the callers bound far below 2^32.
    if (object_count_ >= on_path) return false;
    depth_.assign(object_count_, unvisited);
    struct Frame {
      uint64_t object;
      uint64_t next_child;
      uint64_t child_count;
      uint64_t first_reference;  // offset of the container's reference list
      uint32_t depth_below;      // deepest chain below this container found so far
    };
    std::vector<Frame> path;
    auto enter = [&](uint64_t object) -> std::optional<uint32_t> {
      // The depth of a non-container (0), or of a container already measured; otherwise the
      // container goes on the path. Nothing means the structure cannot be followed.
      if (depth_[object] == on_path) return std::nullopt;
      if (depth_[object] != unvisited) return depth_[object];
      auto layout = container_layout(object);
      if (!layout) return std::nullopt;
      if (layout->child_count == not_a_container) {
        depth_[object] = 0;
        return 0;
      }
      depth_[object] = on_path;
      path.push_back(Frame{object, 0, layout->child_count, layout->first_reference, 0});
      return on_path;
    };

    auto top = enter(top_object_);
    if (!top) return false;
    while (!path.empty()) {
      if (path.size() > max_depth) return false;
      Frame& frame = path.back();
      if (frame.next_child == frame.child_count) {
        uint32_t depth = frame.depth_below + 1;
        depth_[frame.object] = depth;
        path.pop_back();
        if (!path.empty() && depth > path.back().depth_below) path.back().depth_below = depth;
        continue;
      }
      auto child = reader_.read(frame.first_reference + frame.next_child * reference_width_, reference_width_);
      ++frame.next_child;
      if (!child || *child >= object_count_) return false;
      // A container not measured yet goes on the path (and `frame` may move with the vector);
      // anything else is measured at once and counts for the container on top.
      auto measured = enter(*child);
      if (!measured) return false;
      if (*measured != on_path && *measured > path.back().depth_below) path.back().depth_below = *measured;
    }
    return depth_[top_object_] <= max_depth;
  }

 private:
  static constexpr uint32_t unvisited = UINT32_MAX;
  static constexpr uint32_t on_path = UINT32_MAX - 1;
  static constexpr uint64_t not_a_container = UINT64_MAX;
  static constexpr size_t trailer_size = 32;
  static constexpr size_t header_size = 8;

  struct Layout {
    uint64_t child_count;  // not_a_container for any other object
    uint64_t first_reference;
  };

  bool read_trailer() {
    if (data_.size() < header_size + trailer_size) return false;
    const uint64_t trailer = data_.size() - trailer_size;
    auto offset_width = reader_.read(trailer + 6, 1);
    auto reference_width = reader_.read(trailer + 7, 1);
    auto object_count = reader_.read(trailer + 8, 8);
    auto top_object = reader_.read(trailer + 16, 8);
    auto table_offset = reader_.read(trailer + 24, 8);
    if (!offset_width || !reference_width || !object_count || !top_object || !table_offset) return false;
    if (*offset_width < 1 || *offset_width > 8 || *reference_width < 1 || *reference_width > 8) return false;
    // Every object takes at least one byte, so a count beyond the data's size is a lie; this
    // also bounds the table below before it is multiplied out.
    if (*object_count == 0 || *object_count > data_.size() || *top_object >= *object_count) return false;
    if (*table_offset < header_size || *table_offset > trailer) return false;
    if ((trailer - *table_offset) / *offset_width < *object_count) return false;
    offset_width_ = static_cast<unsigned>(*offset_width);
    reference_width_ = static_cast<unsigned>(*reference_width);
    object_count_ = *object_count;
    top_object_ = *top_object;
    table_offset_ = *table_offset;
    return true;
  }

  std::optional<Layout> container_layout(uint64_t object) const {
    auto offset = reader_.read(table_offset_ + object * offset_width_, offset_width_);
    if (!offset || *offset < header_size || *offset >= table_offset_) return std::nullopt;
    auto marker = reader_.read(*offset, 1);
    if (!marker) return std::nullopt;
    const unsigned type = static_cast<unsigned>(*marker >> 4);
    const bool dictionary = type == 0xD;
    if (type != 0xA && type != 0xC && !dictionary) return Layout{not_a_container, 0};
    uint64_t count = *marker & 0xF;
    uint64_t references = *offset + 1;
    if (count == 0xF) {
      // The count follows as an integer object: a marker 0x1n, then 2^n bytes.
      auto count_marker = reader_.read(references, 1);
      if (!count_marker || (*count_marker >> 4) != 0x1 || (*count_marker & 0xF) > 3) return std::nullopt;
      const unsigned width = 1u << (*count_marker & 0xF);
      auto value = reader_.read(references + 1, width);
      if (!value) return std::nullopt;
      count = *value;
      references += 1 + width;
    }
    // The references must lie inside the data: this bounds the count before it is used.
    const uint64_t available = references <= data_.size() ? (data_.size() - references) / reference_width_ : 0;
    if (count > available || (dictionary && count > available / 2)) return std::nullopt;
    return Layout{dictionary ? count * 2 : count, references};
  }

  std::string_view data_;
  BigEndianReader reader_;
  unsigned offset_width_ = 0;
  unsigned reference_width_ = 0;
  uint64_t object_count_ = 0;
  uint64_t top_object_ = 0;
  uint64_t table_offset_ = 0;
  std::vector<uint32_t> depth_;  // per object: unvisited, on_path, or the measured depth
};

bool starts_with_at(std::string_view data, size_t at, std::string_view text) {
  return data.size() - at >= text.size() && data.compare(at, text.size(), text) == 0;
}

// Parts of an XML document whose tags are text: comments, CDATA sections, processing
// instructions and declarations (tried in this order: "<!" comes last).
struct TextSection {
  std::string_view start;
  std::string_view end;
};
constexpr TextSection text_sections[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};

// The XML format: counts the open <array> and <dict> elements, passing over the text sections.
bool xml_nesting_within(std::string_view data, size_t max_depth) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = data.find('<', at)) != std::string_view::npos) {
    const auto passed_over = std::find_if(std::begin(text_sections), std::end(text_sections),
                                          [&](const TextSection& section) { return starts_with_at(data, at, section.start); });
    if (passed_over != std::end(text_sections)) {
      size_t end = data.find(passed_over->end, at);
      at = end == std::string_view::npos ? data.size() : end + passed_over->end.size();
      continue;
    }
    const bool closing = starts_with_at(data, at, "</");
    size_t name_start = at + (closing ? 2 : 1);
    size_t name_end = data.find_first_of(" \t\r\n/>", name_start);
    if (name_end == std::string_view::npos) break;
    std::string_view name = data.substr(name_start, name_end - name_start);
    size_t tag_end = data.find('>', name_end);
    if (tag_end == std::string_view::npos) break;
    const bool container = name == "array" || name == "dict";
    const bool self_closing = data[tag_end - 1] == '/';
    if (container && closing) {
      if (depth > 0) --depth;
    } else if (container && !self_closing) {
      if (++depth > max_depth) return false;
    }
    at = tag_end + 1;
  }
  return true;
}

}  // namespace

bool property_list_nesting_within(std::string_view data, size_t max_depth) {
  if (data.substr(0, 6) == "bplist") return BinaryNesting(data).within(max_depth);
  return xml_nesting_within(data, max_depth);
}

}  // namespace platform
