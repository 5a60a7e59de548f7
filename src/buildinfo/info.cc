/*
 * Builds a component's build record, letting explicit values win over the compiled build metadata,
 * and renders it three ways: a short text line, a JSON object and a Prometheus gauge block. New
 * passes the executable's own metadata to NewFrom, which does the merging. WriteMetric pairs the
 * values from Labels with its own list of label names by position.
 */
#include "buildinfo/info.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace tolvek::buildinfo {

namespace {

// Joins with bare commas and no spaces. An empty list gives an empty string, so the tags label is
// then empty.
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
  return out;
}

}  // namespace

Info NewFrom(std::string component, std::string version, std::string commit, std::string build_date,
             const BuildValues& meta) {
  Info info;
  info.platform = meta.platform;
  info.runtime_version = meta.runtime_version;
  info.component = std::move(component);
  info.version = version.empty() ? "dev" : std::move(version);
  // This is taken before commit is moved, since only an explicit commit blocks the -dirty suffix
  // below.
  const bool explicit_commit = !commit.empty();
  info.commit = std::move(commit);
  info.build_date = std::move(build_date);

  bool modified = false;
  // Metadata only fills fields still empty after the explicit values. If vcs.modified appears more
  // than once, the last one counts.
  for (const auto& [key, value] : meta.settings) {
    if (key == "vcs.time") {
      if (info.build_date.empty()) info.build_date = value;
    } else if (key == "vcs.modified") {
      modified = value == "true";
    } else if (key == "vcs.revision") {
      if (info.commit.empty()) info.commit = value;
    } else if (key == "tags") {
      // Splits on commas, trims each piece and drops the empty ones: " b, ,a" yields "b" and "a",
      // which are sorted later to "a", "b".
      std::string_view rest = value;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = TrimSpace(rest.substr(0, comma));
        if (!piece.empty()) info.tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Only a revision taken from the metadata says whether the tree was clean.
  if (modified && !explicit_commit && !info.commit.empty()) info.commit += "-dirty";
  std::sort(info.tags.begin(), info.tags.end());
  return info;
}

Info New(std::string component, std::string version, std::string commit, std::string build_date) {
  return NewFrom(std::move(component), std::move(version), std::move(commit), std::move(build_date),
                 CompiledBuildValues());
}

std::string ShortCommit(std::string_view commit) {
  // "0123456789abcdef" becomes "0123456789ab". "0123456789abcdef-dirty" also becomes
  // "0123456789ab", since the dash lies past the first 12 characters. Commits of 12 characters or
  // fewer come back whole.
  if (commit.size() > 12 && commit.substr(0, 12).find('-') == std::string_view::npos) {
    return std::string(commit.substr(0, 12));
  }
  return std::string(commit);
}

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Info::String() const {
  if (commit.empty()) return version;
  return version + " (" + ShortCommit(commit) + ")";
}

bool Info::HasTag(std::string_view tag) const {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::vector<std::string> Info::Labels() const {
  // The order must match kLabelNames in WriteMetric, which pairs the two by index.
  return {component, version, commit, runtime_version, JoinComma(tags)};
}

std::string Info::Json() const {
  json::Writer w;
  w.BeginObject();
  w.Member("component", component);
  w.Member("version", version);
  if (!commit.empty()) w.Member("commit", commit);
  if (!build_date.empty()) w.Member("buildDate", build_date);
  w.Member("runtimeVersion", runtime_version);
  w.Member("platform", platform);
  if (!tags.empty()) w.MemberStrings("tags", tags);
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

void Info::WriteMetric(std::string& out) const {
  static constexpr std::string_view kLabelNames[] = {"component", "version", "commit", "runtimeversion", "tags"};
  out += "# HELP ";
  out += kMetricName;
  out += " ";
  out += kMetricHelp;
  out += "\n# TYPE ";
  out += kMetricName;
  out += " gauge\n";
  out += kMetricName;
  out += "{";
  const std::vector<std::string> values = Labels();
  // Indexes kLabelNames with the positions of Labels(), and both hold five entries.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += kLabelNames[i];
    out += "=\"";
    out += EscapeLabel(values[i]);
    out += "\"";
  }
  out += "} 1\n";
}

}  // namespace tolvek::buildinfo
