/*
 * Turns the argument list into an Options value or one line saying what is wrong. ParseOptions
 * copies the arguments, lets getopt_long walk them and sets fields as it goes; then it takes one
 * operand as the job and refuses combinations that exclude each other, reporting the first
 * conflict it finds. Values are stored as typed, except the count, which is parsed here.
 * getopt_long keeps its position in globals (optind, optarg, optopt), so two parses must not run
 * at the same time.
 */
#include "pendrel-schedule/Options.h"

#include <charconv>
#include <string_view>

#include <getopt.h>

namespace inspector {

// The numbers in this text are typed by hand: the range 0 to 1000 must follow kMaxCount, and the
// default of 5 must follow Options::count. The header's extern declaration gives the constant
// external linkage, which a const at namespace scope would otherwise lack.
const char* const kUsage =
    "usage: pendrel-schedule [OPTION]... [JOB]\n"
    "       pendrel-schedule --explain=EXPR [OPTION]...\n"
    "Explains the agent's schedule file (by default schedule.plist in the product\n"
    "data folder): each job's fields, next due times, command and environment\n"
    "names, and what may surprise; JOB names one job to show alone. Starts\n"
    "nothing and creates nothing.\n"
    "\n"
    "  -f, --file=PATH     read PATH instead; \"-\" reads standard input\n"
    "  -e, --explain=EXPR  explain one time expression instead of a file\n"
    "  -n, --count=N       list N next due times per job (0 to 1000; default 5)\n"
    "  -o, --overview      one line per job: NAME, NEXT, LEFT, LAST, COMMAND (the\n"
    "                      default on a terminal for more than 3 jobs)\n"
    "  -v, --verbose       each job in full: fields, due times, warnings (the\n"
    "                      default otherwise)\n"
    "  -w, --week          job starts per hour over the seven days from today\n"
    "      --at=TIME       as of TIME (\"YYYY-MM-DD HH:MM\", local), and which jobs\n"
    "                      the tick of that minute starts\n"
    "      --from=TIME     as of TIME, without the tick\n"
    "      --history       each job's due minutes over the last 7 days and what\n"
    "                      became of each: started and how it ended (succeeded,\n"
    "                      failed, still running), not started (and why), or\n"
    "                      no line of the agent's at all, from the journal\n"
    "      --since=TIME    the history from TIME (at most 31 days back); with\n"
    "                      --follow or --notify, the lines from TIME on\n"
    "      --follow        each start, end, failure, missed run and agent event\n"
    "                      as the agent writes it to the journal, until\n"
    "                      interrupted (with --json, one object a line)\n"
    "      --notify        a desktop notification for each failed job, missed\n"
    "                      run, unreadable schedule and refused lock, through the\n"
    "                      session bus, until interrupted\n"
    "  -b, --bundle=PATH   the agent's bundle (.../LoginItems/Pendrel.app) whose\n"
    "                      main application the jobs start; by default the one\n"
    "                      installed beside this program\n"
    "      --journal-directory=DIR\n"
    "                      read the agent's lines from the journal files in DIR\n"
    "                      rather than the journals this user may read\n"
    "  -j, --json          one JSON object instead of text\n"
    "      --strict        exit with 3 when any warning is given\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 fine, 1 a job is never due, 2 the file cannot be read,\n"
    "3 a warning was given under --strict, 64 a usage error.\n";

namespace {

constexpr int kMaxCount = 1000;

// Long options without a short form take values past the character range.
enum : int {
  kStrictOption = 256,
  kAtOption,
  kFromOption,
  kJournalDirectoryOption,
  kHistoryOption,
  kSinceOption,
  kFollowOption,
  kNotifyOption
};

// The null third field makes getopt_long return the fourth, so a new row needs a matching case in
// ParseOptions; without one the option ends in the default branch and is refused. Rows with a
// short form return its letter, so both spellings share a case. The row of nulls ends the table
// for getopt_long and for the loop in longOptionProblem.
constexpr option kLongOptions[] = {
    {"file", required_argument, nullptr, 'f'},
    {"explain", required_argument, nullptr, 'e'},
    {"count", required_argument, nullptr, 'n'},
    {"json", no_argument, nullptr, 'j'},
    {"strict", no_argument, nullptr, kStrictOption},
    {"overview", no_argument, nullptr, 'o'},
    {"verbose", no_argument, nullptr, 'v'},
    {"week", no_argument, nullptr, 'w'},
    {"at", required_argument, nullptr, kAtOption},
    {"from", required_argument, nullptr, kFromOption},
    {"bundle", required_argument, nullptr, 'b'},
    {"journal-directory", required_argument, nullptr, kJournalDirectoryOption},
    {"history", no_argument, nullptr, kHistoryOption},
    {"since", required_argument, nullptr, kSinceOption},
    {"follow", no_argument, nullptr, kFollowOption},
    {"notify", no_argument, nullptr, kNotifyOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// A leading ":" makes getopt_long tell a missing value (':') from an
// unknown option ('?') and print nothing itself.
constexpr const char* kShortOptions = ":f:e:n:jovwb:hV";

/// What is wrong with a long option that getopt_long refused: `text` is the
/// argument as given ("--jso=1").
std::string longOptionProblem(std::string_view text) {
  // The name stands between the two dashes and the "=": in "--jso=1" the "=" is at 5, so 5 - 2 = 3
  // characters, "jso", are kept. `text` must start with "--".
  const std::string_view name =
      text.substr(2, text.find('=') == std::string_view::npos ? std::string_view::npos : text.find('=') - 2);
  int matches = 0;
  bool exact = false;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    // getopt_long accepts an abbreviation that fits one option, so names are matched by their
    // start: "ver" fits verbose and version and is ambiguous, "jso" fits json alone.
    if (std::string_view(o->name).starts_with(name)) ++matches;
    if (std::string_view(o->name) == name) exact = true;
  }
  const std::string shown = "--" + std::string(name);
  if (matches == 0) return "unknown option " + shown;
  if (matches > 1 && !exact) return "ambiguous option " + shown;
  // The name fits an option, so it was not the trouble. A missing value is reported as ':'
  // instead, which leaves a value given to an option that takes none.
  return "option " + shown + " takes no value";
}

/// Options, or a message saying what is wrong with them.
}  // namespace

std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& arguments) {
  // getopt_long wants writable C strings and may reorder them.
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.emplace_back(kProgram);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken once storage is complete, since growing it could move the strings.
  // storage must outlive the loop, because optarg points into it; the fields of Options keep
  // copies.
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
        // from_chars takes no leading blank or "+" and stops at the first character that does not
        // fit, so the end is checked too: "12a" stops at the "a" and is refused. "1001" parses but
        // is over kMaxCount, and a number too large for int comes back as an error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.count);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || options.count < 0 ||
            options.count > kMaxCount)
          return "--count takes a number from 0 to " + std::to_string(kMaxCount) + ", not \"" + std::string(text) +
                 "\"";
        break;
      }
      case 'j':
        options.json = true;
        break;
      case kStrictOption:
        options.strict = true;
        break;
      case 'o':
        options.overview = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'w':
        options.week = true;
        break;
      case kAtOption:
      case kFromOption:
      case kSinceOption: {
        (c == kAtOption ? options.at : c == kFromOption ? options.from : options.since) = optarg;
        // --since asks for the history by itself. historyGiven stays as it was, so that the checks
        // below can tell this from an explicit --history.
        options.history = options.history || c == kSinceOption;
        break;
      }
      case kHistoryOption:
        options.history = options.historyGiven = true;
        break;
      case kFollowOption:
        options.follow = true;
        break;
      case kNotifyOption:
        options.notify = true;
        break;
      case 'b':
        options.bundle = optarg;
        break;
      case kJournalDirectoryOption:
        options.journalDirectory = optarg;
        break;
      // Sets a flag and parses on, so a mistake elsewhere on the line still gives an error.
      case 'h':
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      case ':':
        if (given.starts_with("--"))
          return "option " + std::string(given.substr(0, given.find('='))) + " needs a value";
        return std::string("option -") + static_cast<char>(optopt) + " needs a value";
      default:
        if (given.starts_with("--")) return longOptionProblem(given);
        return std::string("unknown option -") + static_cast<char>(optopt);
    }
  }
  // By default getopt_long moves operands behind the options, so "JOB --json" works as well as
  // "--json JOB", and optind now stands at the first operand. A second one is an error.
  if (optind < argc) options.job = argv[optind++];
  if (optind < argc) return "unexpected argument \"" + std::string(argv[optind]) + "\"";
  if (options.job && options.explain) return "--explain takes no job";
  // "--follow --since=TIME" arrives with history true and historyGiven false; the assignment
  // clears history, so the table below does not refuse it. With --history typed as well, history
  // stays true and the pair is refused.
  if (options.follow || options.notify) {
    // --since is where they begin, not a history.
    options.history = options.historyGiven;
    // The first row whose condition holds is reported. Given both modes, that is the first row,
    // and the message starts with --follow. --json is refused beside --notify but allowed beside
    // --follow.
    const std::pair<bool, const char*> others[] = {{options.notify && options.follow, "--notify"},
                                                   {options.history, "--history"},
                                                   {options.explain.has_value(), "--explain"},
                                                   {options.week, "--week"},
                                                   {options.overview, "--overview"},
                                                   {options.verbose, "--verbose"},
                                                   {options.at.has_value(), "--at"},
                                                   {options.from.has_value(), "--from"},
                                                   {options.notify && options.json, "--json"}};
    for (const auto& [given, name] : others)
      if (given) return std::string(options.follow ? "--follow" : "--notify") + " and " + name + " exclude each other";
  }
  if (options.file && options.explain) return "--file and --explain exclude each other";
  if (options.at && options.from) return "--at and --from exclude each other";
  if (options.overview && options.verbose) return "--overview and --verbose exclude each other";
  // history may be true through --since alone, so "--since=TIME --week" is refused too, in the
  // name of --history. --at and --from are not in the table and may go with a history.
  if (options.history) {
    const std::pair<bool, const char*> others[] = {{options.explain.has_value(), "--explain"},
                                                   {options.week, "--week"},
                                                   {options.overview, "--overview"},
                                                   {options.verbose, "--verbose"}};
    for (const auto& [given, name] : others)
      if (given) return std::string("--history and ") + name + " exclude each other";
  }
  return options;
}

}  // namespace inspector
