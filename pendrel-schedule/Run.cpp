// The program around the report: options, finding and reading the file.
#include "pendrel-schedule/Explain.h"

#include "Pendrel/PDAppDelegate.h"
#include "pendrel-schedule/Civil.h"
#include "platform/Files.h"

#include <charconv>
#include <sstream>
#include <variant>

#include <getopt.h>

namespace inspector {

namespace {

constexpr const char* kProgram = "pendrel-schedule";

constexpr const char* kUsage =
    "usage: pendrel-schedule [OPTION]...\n"
    "       pendrel-schedule --explain=EXPR [OPTION]...\n"
    "Explains the agent's schedule file (by default schedule.plist in the product\n"
    "data folder): each job's fields, next due times, command and environment\n"
    "names, and what may surprise. Starts nothing and creates nothing.\n"
    "\n"
    "  -f, --file=PATH     read PATH instead; \"-\" reads standard input\n"
    "  -e, --explain=EXPR  explain one time expression instead of a file\n"
    "  -n, --count=N       list N next due times per job (0 to 1000; default 5)\n"
    "  -j, --json          one JSON object instead of text\n"
    "      --strict        exit with 3 when any warning is given\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 fine, 1 a job is never due, 2 the file cannot be read,\n"
    "3 a warning was given under --strict, 64 a usage error.\n";

constexpr int kMaxCount = 1000;

struct Options {
  std::optional<std::string> file;
  std::optional<std::string> explain;
  bool json = false;
  bool help = false;
  bool version = false;
  bool strict = false;
  int count = 5;
};

// Long options without a short form take values past the character range.
enum : int { kStrictOption = 256 };

constexpr option kLongOptions[] = {
    {"file", required_argument, nullptr, 'f'},
    {"explain", required_argument, nullptr, 'e'},
    {"count", required_argument, nullptr, 'n'},
    {"json", no_argument, nullptr, 'j'},
    {"strict", no_argument, nullptr, kStrictOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// A leading ":" makes getopt_long tell a missing value (':') from an
// unknown option ('?') and print nothing itself.
constexpr const char* kShortOptions = ":f:e:n:jhV";

/// What is wrong with a long option that getopt_long refused: `text` is the
/// argument as given ("--jso=1").
std::string longOptionProblem(std::string_view text) {
  const std::string_view name = text.substr(2, text.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                       : text.find('=') - 2);
  int matches = 0;
  bool exact = false;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (std::string_view(o->name).starts_with(name)) ++matches;
    if (std::string_view(o->name) == name) exact = true;
  }
  const std::string shown = "--" + std::string(name);
  if (matches == 0) return "unknown option " + shown;
  if (matches > 1 && !exact) return "ambiguous option " + shown;
  return "option " + shown + " takes no value";
}

/// Options, or a message saying what is wrong with them.
std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments) {
  // getopt_long wants writable C strings and may reorder them.
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.emplace_back(kProgram);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  Options options;
  optind = 0;  // 0, not 1: glibc starts its scan afresh, so the program may parse again
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (c == -1) break;
    const std::string_view given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    switch (c) {
      case 'f':
        if (*optarg == '\0') return "--file needs a path (\"-\" for standard input)";
        options.file = optarg;
        break;
      case 'e':
        options.explain = optarg;
        break;
      case 'n': {
        const std::string_view text = optarg;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.count);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || options.count < 0 ||
            options.count > kMaxCount)
          return "--count takes a number from 0 to " + std::to_string(kMaxCount) + ", not \"" + std::string(text) + "\"";
        break;
      }
      case 'j':
        options.json = true;
        break;
      case kStrictOption:
        options.strict = true;
        break;
      case 'h':
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      case ':':
        if (given.starts_with("--")) return "option " + std::string(given.substr(0, given.find('='))) + " needs a value";
        return std::string("option -") + static_cast<char>(optopt) + " needs a value";
      default:
        if (given.starts_with("--")) return longOptionProblem(given);
        return std::string("unknown option -") + static_cast<char>(optopt);
    }
  }
  if (optind < argc) return "unexpected argument \"" + std::string(argv[optind]) + "\"";
  if (options.file && options.explain) return "--file and --explain exclude each other";
  return options;
}

/// What is read and how it is named in messages.
struct Source {
  std::string path;  // "" for standard input
  std::string shown;
};

/// The schedule file's path: the one given, or where the agent looks. The
/// data folder is only looked up, never made: a missing folder reads as a
/// missing file.
std::optional<Source> scheduleSource(const Options& options) {
  if (options.file && *options.file == "-") return Source{"", "(standard input)"};
  if (options.file) return Source{*options.file, *options.file};
  if (std::optional<std::string> folder = DorvaneApplicationSupportPath()) {
    const std::string path = *folder + "/schedule.plist";
    return Source{path, path};
  }
  return std::nullopt;
}

/// Standard input, up to the size limit that a file has.
platform::Result<std::string> readInput(std::istream& in) {
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > platform::plist::kMaxFileSize)
      return platform::Error{"standard input: more than " + std::to_string(platform::plist::kMaxFileSize) + " bytes",
                             EFBIG};
  }
  return bytes;
}

/// The root dictionary, or why there is none. The file is read as the agent
/// reads it, so what is refused here is what the agent sees no jobs in.
std::variant<platform::plist::Dictionary, std::string> readSchedule(const Source& source, std::istream& in) {
  platform::Result<std::string> bytes =
      source.path.empty() ? readInput(in)
                          : platform::readFile(source.path, platform::plist::kMaxFileSize, platform::FileKind::Regular);
  if (!bytes) return bytes.error().message;
  std::optional<platform::plist::Value> root = platform::plist::parse(*bytes);
  if (!root) return source.shown + ": not a property list (XML, binary or text form)";
  if (!root->dictionary()) return source.shown + ": the root is not a dictionary";
  // The tree is moved out rather than copied: a schedule may be large.
  return std::get<platform::plist::Dictionary>(std::move(root->storage()));
}

int unreadable(const Console& console, const Options& options, const std::string& path, const std::string& why) {
  console.err << kProgram << ": cannot read the schedule: " << ForTerminal(why) << '\n';
  if (options.json) {
    ScheduleReport report;
    report.path = path;
    report.warnings.push_back({"unreadable", why});
    FormatJson(console.out, report);
  }
  return kExitUnreadable;
}

std::string describeLocale(const WeekLocale& locale) {
  return "\"" + locale.name + "\" (" + (locale.variable.empty() ? "nothing set" : locale.variable) +
         "; day of week 0 is " + detail::WeekdayName(locale.firstWeekday) + ")";
}

/// Which locale's week this run counts from, and whether the agent under a
/// systemd user manager would count from another.
void checkLocales(ScheduleReport& report, const Console& console) {
  report.locale = OwnWeekLocale();
  std::optional<std::string> environment = console.managerEnvironment ? console.managerEnvironment() : std::nullopt;
  if (!environment) return;
  report.managerLocale = ResolveWeekLocale(EnvironmentLookupIn(std::move(*environment)));
  if (report.managerLocale->name == report.locale->name) return;
  report.warnings.push_back(
      {"agent-locale", "the systemd user manager gives the agent the locale " + describeLocale(*report.managerLocale) +
                           ", not this terminal's " + describeLocale(*report.locale) +
                           ": the due times shown follow this terminal's; run with LC_TIME=" +
                           report.managerLocale->name + " to see the agent's"});
}

bool anyWarning(const JobReport& job) { return !job.warnings.empty(); }

bool anyWarning(const ScheduleReport& report) {
  if (!report.warnings.empty()) return true;
  for (const JobReport& job : report.jobs)
    if (anyWarning(job)) return true;
  return false;
}

/// The exit status of a report: never due before fine, and under --strict
/// any warning before both.
template <typename Report>
int statusOf(const Report& report, bool neverDue, const Options& options) {
  if (options.strict && anyWarning(report)) return kExitWarnings;
  return neverDue ? kExitNeverDue : kExitOk;
}

}  // namespace

int RunInspector(const std::vector<std::string>& arguments, const Console& console, platform::Instant now) {
  const std::variant<Options, std::string> parsed = parseOptions(arguments);
  if (const std::string* problem = std::get_if<std::string>(&parsed)) {
    console.err << kProgram << ": " << ForTerminal(*problem) << " (try '" << kProgram << " --help')\n";
    return kExitUsage;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    console.out << kUsage;
    return kExitOk;
  }
  if (options.version) {
    console.out << kProgram << ' ' << PENDREL_VERSION << '\n';
    return kExitOk;
  }
  const InspectOptions inspect{.from = now, .count = options.count};

  if (options.explain) {
    const JobReport job = InspectExpression(*options.explain, inspect);
    options.json ? FormatJson(console.out, job) : FormatText(console.out, job);
    return statusOf(job, job.neverDue, options);
  }

  const std::optional<Source> source = scheduleSource(options);
  if (!source) return unreadable(console, options, "", "no product data folder (is HOME set?)");
  std::variant<platform::plist::Dictionary, std::string> root = readSchedule(*source, console.in);
  if (const std::string* why = std::get_if<std::string>(&root)) return unreadable(console, options, source->shown, *why);

  ScheduleReport report = InspectSchedule(std::get<platform::plist::Dictionary>(root), source->shown, inspect);
  checkLocales(report, console);
  options.json ? FormatJson(console.out, report) : FormatText(console.out, report);
  bool neverDue = false;
  for (const JobReport& job : report.jobs) neverDue = neverDue || job.neverDue;
  return statusOf(report, neverDue, options);
}

int RunInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 platform::Instant now) {
  std::istringstream nothing;
  return RunInspector(arguments, Console{.in = nothing, .out = out, .err = err}, now);
}

}  // namespace inspector
