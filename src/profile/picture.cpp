// The profile's picture (see entries.hpp): the live total over the run and a flame graph of the
// bytes live at the peak, in one self-contained SVG with its own small script, so that a person
// can explore it in a browser with no network: click a frame to zoom into it (click the root, or
// press Escape, to zoom out), search names with the button at the top (the matched share is
// shown), and hover for a frame's numbers. Runs with no lock held, on the writing thread alone.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "profile/entries.hpp"

namespace {

using qv::detail::human_bytes;
using qv::detail::Profile;
using qv::detail::ProfileCopy;
template <class T>
using Array = qv::detail::MappedArray<T>;
using Text = qv::detail::ProfileText;
using Entry = qv::detail::ProfileEntry;

// The flame graph's tree of frames by name: every entry adds its peak bytes along its path.
struct Node {
    Text name;
    int64_t value;
    uint32_t first_child; // 0: none (the root is node 0 and nobody's child)
    uint32_t next_sibling;
};

// Adds `value` of `entry` along its frames, below `under`; the deepest level reached goes to
// `levels`.
bool add_path(Profile *profile, const Entry &entry, int64_t value, Array<Node> *tree,
              uint32_t under, int32_t depth, int32_t *levels) {
    const char *frames = profile->at(entry.frames);
    size_t start = 0;
    uint32_t node = under;
    while (start <= entry.frames.length) {
        size_t end = start;
        while (end < entry.frames.length && frames[end] != ';') {
            ++end;
        }
        Text name{entry.frames.offset + start, end - start};
        uint32_t child = (*tree)[node].first_child;
        while (child != 0 &&
               ((*tree)[child].name.length != name.length ||
                std::memcmp(profile->at((*tree)[child].name), frames + start, name.length) != 0)) {
            child = (*tree)[child].next_sibling;
        }
        if (child == 0) {
            child = static_cast<uint32_t>(tree->size());
            if (!tree->push(Node{name, 0, 0, (*tree)[node].first_child})) {
                return false;
            }
            (*tree)[node].first_child = child;
        }
        (*tree)[child].value += value;
        node = child;
        *levels = std::max(*levels, ++depth);
        start = end + 1;
    }
    return true;
}

// The flame graph of the bytes live at the peak: every entry's peak bytes along its path.
bool build_peak_tree(Profile *profile, Array<Node> *tree, int32_t *levels) {
    if (!tree->push(Node{Text{0, 0}, 0, 0, 0})) {
        return false;
    }
    *levels = 1;
    for (const Entry &entry : profile->entries) {
        if (entry.peak_bytes <= 0) {
            continue;
        }
        (*tree)[0].value += entry.peak_bytes;
        if (!add_path(profile, entry, entry.peak_bytes, tree, 0, 1, levels)) {
            return false;
        }
    }
    return true;
}

// The roots of the live graph, below its "all": the lost bytes and the still reachable ones, each
// with its stacks, so that a click on either shows that kind alone.
constexpr const char *kLostRoot = "[lost]";
constexpr const char *kReachableRoot = "[still reachable]";
constexpr const char *kUntoldRoot = "[live, not told apart]";

Text add_name(Profile *profile, const char *name) {
    size_t start = profile->text.size();
    profile->text.append(name, std::strlen(name));
    return Text{start, profile->text.size() - start};
}

// The flame graph of the bytes live when the profile was written, lost first, then the still
// reachable (all of them under one root of their own when the check could not tell them apart).
bool build_live_tree(Profile *profile, Array<Node> *tree, int32_t *levels) {
    if (!tree->push(Node{Text{0, 0}, 0, 0, 0})) {
        return false;
    }
    *levels = 1;
    bool known = profile->copy.reach_known;
    struct Kind {
        const char *root;
        int64_t Entry::*value;
    };
    const Kind kinds[] = {{kLostRoot, &Entry::lost_bytes},
                          {known ? kReachableRoot : kUntoldRoot, &Entry::reachable_bytes}};
    uint32_t last = 0;
    for (const Kind &kind : kinds) {
        uint32_t root = 0;
        for (const Entry &entry : profile->entries) {
            int64_t value = entry.*kind.value;
            if (value <= 0) {
                continue;
            }
            if (root == 0) {
                root = static_cast<uint32_t>(tree->size());
                // Siblings are drawn largest first, the earlier made first among equals.
                if (!tree->push(Node{add_name(profile, kind.root), 0, 0, 0})) {
                    return false;
                }
                if (last == 0) {
                    (*tree)[0].first_child = root;
                } else {
                    (*tree)[last].next_sibling = root;
                }
                last = root;
                *levels = std::max(*levels, 2);
            }
            (*tree)[0].value += value;
            (*tree)[root].value += value;
            if (!add_path(profile, entry, value, tree, root, 2, levels)) {
                return false;
            }
        }
    }
    return true;
}

// Text for XML: the five reserved characters escaped, control characters dropped.
void write_escaped(FILE *file, const char *text, size_t length) {
    for (size_t at = 0; at < length; ++at) {
        char c = text[at];
        switch (c) {
        case '&':
            std::fputs("&amp;", file);
            break;
        case '<':
            std::fputs("&lt;", file);
            break;
        case '>':
            std::fputs("&gt;", file);
            break;
        case '"':
            std::fputs("&quot;", file);
            break;
        case '\'':
            std::fputs("&apos;", file);
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20) {
                std::fputc(c, file);
            }
        }
    }
}

constexpr double kWidth = 1200.0;
constexpr double kPad = 10.0;
constexpr double kPlotWidth = kWidth - 2 * kPad;
constexpr double kTimelineTop = 40.0;
constexpr double kTimelineHeight = 150.0;
constexpr double kFlameTop = 240.0;
constexpr double kFrameHeight = 17.0;
constexpr double kGraphGap = 50.0; // from the peak's graph to the heading of the live one
constexpr double kCharWidth = 6.6; // of the 11-pixel monospace text

// The colours of a graph's frames: warm ones at the peak; in the live graph red ones for the
// lost bytes and blue ones for the still reachable, so that the two read apart at a glance.
enum class Palette { warm, lost, reachable };

// The same for the same name in every picture.
void frame_colour(Palette palette, const char *name, size_t length, int *red, int *green,
                  int *blue) {
    uint32_t hash = 2166136261u;
    for (size_t at = 0; at < length; ++at) {
        hash = (hash ^ static_cast<unsigned char>(name[at])) * 16777619u;
    }
    int first = static_cast<int>(hash % 50);
    int second = static_cast<int>((hash >> 8) % 130);
    int third = static_cast<int>((hash >> 16) % 50);
    switch (palette) {
    case Palette::warm:
        *red = 205 + first;
        *green = 90 + second;
        *blue = 40 + third;
        break;
    case Palette::lost:
        *red = 200 + first;
        *green = 30 + second / 4;
        *blue = 40 + third;
        break;
    case Palette::reachable:
        *red = 60 + third;
        *green = 120 + second / 2;
        *blue = 200 + first;
        break;
    }
}

struct Picture {
    Profile *profile;
    Array<Node> *tree;
    Array<uint32_t> scratch;
    FILE *file;
    double total;
    double top;     // of the graph's first level
    bool live;      // the live graph, whose first level below "all" names the kind
    const char *of; // what the graph's shares are of, in the tooltips
};

bool named(const Profile &profile, const Node &node, const char *name) {
    size_t length = std::strlen(name);
    return node.name.length == length && std::memcmp(profile.at(node.name), name, length) == 0;
}

void write_frame(Picture *picture, uint32_t node, double x, int32_t depth, Palette palette) {
    const Node &frame = (*picture->tree)[node];
    double width = kPlotWidth * static_cast<double>(frame.value) / picture->total;
    double y = picture->top + depth * kFrameHeight;
    const char *name = node == 0 ? "all" : picture->profile->at(frame.name);
    size_t length = node == 0 ? 3 : frame.name.length;
    if (picture->live && depth == 1) {
        palette = named(*picture->profile, frame, kLostRoot) ? Palette::lost : Palette::reachable;
    }
    int red = 0;
    int green = 0;
    int blue = 0;
    frame_colour(palette, name, length, &red, &green, &blue);
    FILE *file = picture->file;
    char human[32];
    human_bytes(frame.value, human, sizeof human);
    std::fputs("<g><title>", file);
    write_escaped(file, name, length);
    std::fprintf(file, " &#8212; %" PRId64 " bytes (%s), %.2f %%%s</title>", frame.value, human,
                 100.0 * static_cast<double>(frame.value) / picture->total, picture->of);
    std::fprintf(file, "<rect class=\"frame\" data-depth=\"%d\" data-v=\"%" PRId64 "\" data-n=\"",
                 depth, frame.value);
    write_escaped(file, name, length);
    std::fprintf(file,
                 "\" x=\"%.4f\" y=\"%.1f\" width=\"%.4f\" height=\"%.1f\" "
                 "fill=\"rgb(%d,%d,%d)\" cursor=\"pointer\"/>",
                 x, y, width, kFrameHeight - 1, red, green, blue);
    double room = (width - 6.0) / kCharWidth;
    if (room >= 4.0) {
        auto fits = static_cast<size_t>(room);
        std::fprintf(file, "<text x=\"%.4f\" y=\"%.1f\">", x + 3.0, y + kFrameHeight - 5.0);
        if (fits >= length) {
            write_escaped(file, name, length);
        } else {
            write_escaped(file, name, fits - 2);
            std::fputs("..", file);
        }
        std::fputs("</text>", file);
    }
    std::fputs("</g>\n", file);
    // Children left to right, largest first.
    size_t first = picture->scratch.size();
    for (uint32_t child = frame.first_child; child != 0;
         child = (*picture->tree)[child].next_sibling) {
        picture->scratch.push(child);
    }
    size_t end = picture->scratch.size();
    Array<Node> &tree = *picture->tree;
    std::sort(picture->scratch.begin() + first, picture->scratch.begin() + end,
              [&tree](uint32_t left, uint32_t right) {
                  return tree[left].value != tree[right].value
                             ? tree[left].value > tree[right].value
                             : left < right;
              });
    double child_x = x;
    for (size_t at = first; at < end; ++at) {
        uint32_t child = picture->scratch[at];
        write_frame(picture, child, child_x, depth + 1, palette);
        child_x += kPlotWidth * static_cast<double>(tree[child].value) / picture->total;
    }
    picture->scratch.truncate(first);
}

void write_timeline(const ProfileCopy &copy, FILE *file) {
    double bottom = kTimelineTop + kTimelineHeight;
    int64_t most = std::max<int64_t>(copy.peak_bytes, 1);
    for (size_t at = 0; at < copy.sample_count; ++at) {
        most = std::max(most, copy.samples[at].live_bytes);
    }
    double elapsed = std::max<double>(static_cast<double>(copy.elapsed), 1.0);
    auto x_of = [elapsed](int64_t nanoseconds) {
        return kPad + kPlotWidth * static_cast<double>(nanoseconds) / elapsed;
    };
    auto y_of = [most, bottom](int64_t bytes) {
        return bottom - kTimelineHeight * static_cast<double>(bytes) / static_cast<double>(most);
    };
    std::fprintf(file,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f4f4f8\" "
                 "stroke=\"#999\"/>\n",
                 kPad, kTimelineTop, kPlotWidth, kTimelineHeight);
    // Each sample holds the most its span reached, from the previous sample's end to its own.
    std::fprintf(file,
                 "<polygon class=\"timeline\" fill=\"#9ab8e0\" stroke=\"#2a5aa0\" "
                 "points=\"%.2f,%.2f",
                 kPad, bottom);
    double previous_x = kPad;
    for (size_t at = 0; at < copy.sample_count; ++at) {
        double x = x_of(copy.samples[at].nanoseconds);
        double y = y_of(copy.samples[at].live_bytes);
        std::fprintf(file, " %.2f,%.2f %.2f,%.2f", previous_x, y, x, y);
        previous_x = x;
    }
    std::fprintf(file, " %.2f,%.2f\"/>\n", previous_x, bottom);
    char human[32];
    human_bytes(most, human, sizeof human);
    std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", kPad + 4, kTimelineTop + 14,
                 human);
    std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\">0 s</text>\n", kPad, bottom + 14);
    std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.3f s</text>\n",
                 kPad + kPlotWidth, bottom + 14, elapsed / 1e9);
    // The peak marked is the recorded one, the moment the flame graph below shows.
    double peak_x = x_of(copy.peak_at);
    double peak_y = y_of(copy.peak_bytes);
    human_bytes(copy.peak_bytes, human, sizeof human);
    bool right_half = peak_x > kWidth / 2;
    std::fprintf(file,
                 "<g class=\"peak\"><title>peak: %" PRId64 " bytes live at %.3f s</title>"
                 "<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"#c00\" "
                 "stroke-dasharray=\"4,3\"/><circle cx=\"%.2f\" cy=\"%.2f\" r=\"4\" "
                 "fill=\"#c00\"/><text x=\"%.2f\" y=\"%.2f\" fill=\"#c00\"%s>peak %s at %.3f "
                 "s</text></g>\n",
                 copy.peak_bytes, static_cast<double>(copy.peak_at) / 1e9, peak_x, kTimelineTop,
                 peak_x, bottom, peak_x, peak_y, right_half ? peak_x - 8 : peak_x + 8,
                 std::max(peak_y + 14, kTimelineTop + 28), right_half ? " text-anchor=\"end\"" : "",
                 human, static_cast<double>(copy.peak_at) / 1e9);
}

// The picture's own script, with no reference outside the file. Each frame's first place and size
// are kept on its rectangle (data-x, data-w) and its name in its title, so that zooming only
// rescales: a frame zoomed into fills the width, its descendants scale with it, its ancestors
// span the width faded, and every other frame is hidden. A search colours the frames whose names
// match and shows their share, counting a match nested in another match once. A hash in the
// address does the same on load, "#search=TEXT" and "#zoom=NAME" (the first frame whose name
// begins so), which is how the tests drive it in a headless browser.
// clang-format off
constexpr const char *kScript = R"svg(<script type="text/ecmascript"><![CDATA[
(function () {
  var pad = 10, plot = 1180, charWidth = 6.6;
  function list(nodes) { return Array.prototype.slice.call(nodes); }
  var graphs = list(document.querySelectorAll("g.graph")).map(function (group) {
    var frames = list(group.querySelectorAll("rect.frame"));
    return { frames: frames, matched: document.getElementById(group.getAttribute("data-matched")),
             total: frames.length ? parseFloat(frames[0].getAttribute("data-v")) : 0 };
  });
  graphs.forEach(function (graph) {
    graph.frames.forEach(function (rect) {
      rect.graph = graph;
      rect.setAttribute("data-x", rect.getAttribute("x"));
      rect.setAttribute("data-w", rect.getAttribute("width"));
      rect.setAttribute("data-fill", rect.getAttribute("fill"));
    });
  });
  function name(rect) { return rect.getAttribute("data-n"); }
  function label(rect, width) {
    var text = rect.parentNode.querySelector("text");
    if (!text) {
      text = document.createElementNS("http://www.w3.org/2000/svg", "text");
      text.setAttribute("y", parseFloat(rect.getAttribute("y")) + 12);
      rect.parentNode.appendChild(text);
    }
    var room = Math.floor((width - 6) / charWidth), full = name(rect);
    text.setAttribute("x", parseFloat(rect.getAttribute("x")) + 3);
    text.textContent = room < 4 ? "" : full.length <= room ? full : full.slice(0, room - 2) + "..";
  }
  function place(rect, x, width, shown, faded) {
    rect.setAttribute("x", x);
    rect.setAttribute("width", Math.max(width, 0));
    rect.parentNode.style.display = shown ? "" : "none";
    rect.parentNode.style.opacity = faded ? "0.6" : "";
    if (shown) { label(rect, width); }
  }
  // Within the frame's own graph; the other graph stays as it is.
  function zoom(target) {
    var x0 = parseFloat(target.getAttribute("data-x")), w0 = parseFloat(target.getAttribute("data-w"));
    var d0 = parseInt(target.getAttribute("data-depth"), 10), scale = plot / w0;
    target.graph.frames.forEach(function (rect) {
      var x = parseFloat(rect.getAttribute("data-x")), w = parseFloat(rect.getAttribute("data-w"));
      var d = parseInt(rect.getAttribute("data-depth"), 10);
      var inside = x >= x0 - 1e-6 && x + w <= x0 + w0 + 1e-6;
      var around = x <= x0 + 1e-6 && x + w >= x0 + w0 - 1e-6;
      if (d >= d0 && inside) {
        place(rect, pad + (x - x0) * scale, w * scale, true, false);
      } else if (d < d0 && around) {
        place(rect, pad, plot, true, true);
      } else {
        place(rect, x, w, false, false);
      }
    });
  }
  function unzoom() {
    graphs.forEach(function (graph) { if (graph.frames.length) { zoom(graph.frames[0]); } });
  }
  function search(pattern) {
    var matcher;
    try { matcher = new RegExp(pattern); } catch (e) { matcher = null; }
    graphs.forEach(function (graph) {
      var matched = [], bytes = 0, reach = -1;
      graph.frames.forEach(function (rect) {
        var hit = matcher !== null && pattern !== "" && matcher.test(name(rect));
        rect.setAttribute("fill", hit ? "rgb(230,0,230)" : rect.getAttribute("data-fill"));
        if (hit) { matched.push(rect); }
      });
      matched.sort(function (a, b) {
        return parseFloat(a.getAttribute("data-x")) - parseFloat(b.getAttribute("data-x")) ||
               parseInt(a.getAttribute("data-depth"), 10) - parseInt(b.getAttribute("data-depth"), 10);
      });
      matched.forEach(function (rect) {
        var x = parseFloat(rect.getAttribute("data-x"));
        if (x + 1e-6 >= reach) {
          bytes += parseFloat(rect.getAttribute("data-v"));
          reach = x + parseFloat(rect.getAttribute("data-w"));
        }
      });
      var share = graph.total > 0 ? 100 * bytes / graph.total : 0;
      if (graph.matched) {
        graph.matched.textContent = matched.length === 0 ? " " :
          "Matched: " + share.toFixed(2) + " % (" + bytes + " bytes)";
      }
    });
  }
  graphs.forEach(function (graph) {
    graph.frames.forEach(function (rect) {
      // Into the frame; on a graph's root, out again.
      rect.parentNode.addEventListener("click", function () { zoom(rect); });
      rect.parentNode.addEventListener("mouseover", function () {
        document.getElementById("details").textContent =
          rect.parentNode.querySelector("title").textContent;
      });
      rect.parentNode.addEventListener("mouseout", function () {
        document.getElementById("details").textContent = " ";
      });
    });
  });
  document.getElementById("search").addEventListener("click", function () {
    var pattern = window.prompt("Search for frames whose names match (a regular expression)", "");
    if (pattern !== null) { search(pattern); }
  });
  document.getElementById("reset").addEventListener("click", function () { search(""); unzoom(); });
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") { unzoom(); }
  });
  var hash = decodeURIComponent(window.location.hash.slice(1));
  if (hash.indexOf("search=") === 0) { search(hash.slice(7)); }
  if (hash.indexOf("zoom=") === 0) {
    var wanted = hash.slice(5), found = null;
    graphs.forEach(function (graph) {
      for (var i = 1; i < graph.frames.length && found === null; ++i) {
        if (name(graph.frames[i]).indexOf(wanted) === 0) { found = graph.frames[i]; }
      }
    });
    if (found !== null) { zoom(found); }
  }
})();
]]></script>
)svg";
// clang-format on

} // namespace

namespace {

// One flame graph, in a group of its own that the script reads as one graph, below its heading.
void write_graph(Profile *profile, Array<Node> *tree, double top, bool live, const char *matched,
                 FILE *file) {
    std::fprintf(file, "<g class=\"graph\" data-matched=\"%s\">\n", matched);
    if (tree->size() == 0 || (*tree)[0].value <= 0) {
        std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", kPad, top + 12,
                     live ? "no bytes were live" : "no bytes were live at the peak");
    } else {
        Picture picture{profile,
                        tree,
                        {},
                        file,
                        static_cast<double>((*tree)[0].value),
                        top,
                        live,
                        live ? " of the live bytes" : " of the peak"};
        write_frame(&picture, 0, kPad, 0, Palette::warm);
    }
    std::fputs("</g>\n", file);
}

} // namespace

void qv::detail::write_svg(Profile *profile, FILE *file) {
    Array<Node> peak_tree;
    int32_t peak_levels = 1;
    build_peak_tree(profile, &peak_tree, &peak_levels);
    Array<Node> live_tree;
    int32_t live_levels = 1;
    build_live_tree(profile, &live_tree, &live_levels);
    const double live_top = kFlameTop + peak_levels * kFrameHeight + kGraphGap;
    double height = live_top + live_levels * kFrameHeight + kPad + kFrameHeight;
    std::fprintf(file,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" "
                 "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\" "
                 "font-size=\"11\">\n"
                 "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n",
                 kWidth, height, kWidth, height);
    const ProfileCopy &copy = profile->copy;
    char peak[32];
    human_bytes(copy.peak_bytes, peak, sizeof peak);
    std::fprintf(file,
                 "<text x=\"%.1f\" y=\"24\" font-size=\"14\">Bytes live over %.3f s, process "
                 "%ld</text>\n",
                 kPad, static_cast<double>(copy.elapsed) / 1e9, static_cast<long>(getpid()));
    write_timeline(copy, file);
    std::fprintf(file,
                 "<text x=\"%.1f\" y=\"%.1f\" font-size=\"14\">Bytes live at the peak: %s, by "
                 "call stack (outermost frame on top, largest first)</text>\n",
                 kPad, kFlameTop - 12, peak);
    write_graph(profile, &peak_tree, kFlameTop, false, "matched", file);

    // The live bytes of the moment written, in the exit gate's words.
    int64_t lost = 0;
    int64_t reachable = 0;
    for (const Entry &entry : profile->entries) {
        lost += entry.lost_bytes;
        reachable += entry.reachable_bytes;
    }
    char human_live[32];
    char human_lost[32];
    char human_reachable[32];
    human_bytes(lost + reachable, human_live, sizeof human_live);
    human_bytes(lost, human_lost, sizeof human_lost);
    human_bytes(reachable, human_reachable, sizeof human_reachable);
    std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"14\">Bytes live %s: %s, ", kPad,
                 live_top - 12, profile->at_exit ? "at exit" : "now", human_live);
    if (copy.reach_known) {
        std::fprintf(file,
                     "<tspan fill=\"#b00\">%s lost</tspan> and <tspan fill=\"#2060b0\">%s "
                     "still reachable</tspan>, by call stack</text>\n",
                     human_lost, human_reachable);
    } else {
        std::fputs("lost and still reachable not told apart (the reachability check could not "
                   "run)</text>\n",
                   file);
    }
    write_graph(profile, &live_tree, live_top, true, "matched-live", file);

    std::fprintf(file,
                 "<text id=\"details\" x=\"%.1f\" y=\"%.1f\"> </text>\n"
                 "<text id=\"matched\" x=\"%.1f\" y=\"24\" text-anchor=\"end\"> </text>\n"
                 "<text id=\"matched-live\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\"> </text>\n"
                 "<g id=\"search\" class=\"button\"><rect x=\"%.1f\" y=\"10\" width=\"60\" "
                 "height=\"18\" fill=\"#eee\" stroke=\"#999\"/><text x=\"%.1f\" "
                 "y=\"23\">Search</text></g>\n"
                 "<g id=\"reset\" class=\"button\"><rect x=\"%.1f\" y=\"10\" width=\"50\" "
                 "height=\"18\" fill=\"#eee\" stroke=\"#999\"/><text x=\"%.1f\" "
                 "y=\"23\">Reset</text></g>\n",
                 kPad, height - 4, kWidth - kPad - 130, kWidth - kPad, live_top - 12,
                 kWidth - kPad - 120, kWidth - kPad - 113, kWidth - kPad - 50, kWidth - kPad - 43);
    std::fputs(kScript, file);
    std::fputs("</svg>\n", file);
}
