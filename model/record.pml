/*
 * The claim of a schedule and the record of evaluated minutes, as a model
 * that SPIN checks in every interleaving: two agents (the unit's, which the
 * unit starts again after each end, and a second one that waits for the
 * lock and takes over), each able to end at any step, to fail or tear any
 * write of the record and to go on in an upgraded executable after a tick,
 * while the clock moves on by one or more minutes between any two steps.
 * model/check.sh runs it.
 *
 * What it checks:
 *   once     no minute's jobs start twice;
 *   named    every due minute is started, named missed, or still owed by
 *            the record to whoever holds it next (checked when the run is
 *            over: the clock at its last minute, every agent idle or gone);
 *   unwritten  an agent whose record write failed starts nothing that minute
 *            (with `once`: a record that cannot be written never leads to a
 *            second start);
 *   lock     no agent waits while the lock is free: a claim is refused only
 *            while a live agent holds it, and when the run is over no live
 *            agent waits beside a free lock.
 *
 * What it leaves out, and why that is safe:
 *   - Jobs: a minute is due or not (DUE); its jobs start in one step. An end
 *     among several starts leaves the record as an end before them does
 *     ("starting"), so the successor names the whole minute and starts none.
 *   - Missed lines: a minute named is a bit; the spans, reasons and the
 *     lines' texts are the unit tests' (MissedMinutes, LogLines). Naming is
 *     one step: an end partway through leaves the record that still owes
 *     every span, as an end before the first line does.
 *   - The clock never goes back. A clock set back makes the tick evaluate
 *     a minute again by design (the local minute happens twice); the claim
 *     reads the clocks after the lock, so a successor never sees a record of
 *     a minute later than its own reading (asserted: `order`).
 *   - Boots, time zones, the reasons' choice: they change the missed lines'
 *     words, not which minutes are started or named.
 *   - The lock is flock on one file: taken at once or refused, freed by the
 *     holder's end or exec. A lock file removed or replaced from outside is
 *     left out (two holders of two files; the record is read at the re-claim,
 *     but nothing orders two ticks of one minute then).
 *   - The schedule read afresh, a missing main executable, the executable
 *     removed: each makes a tick start nothing, as a minute not due does.
 *   - Writes reach the disk in their order, whole or torn; a power cut that
 *     loses written blocks (no fsync) is a torn or failed write here.
 *   - The record's size limit: the model's owed set is a bitmask of at most
 *     eight minutes and never overflows.
 *   - An agent with no record at all (the schedule's first): the model starts
 *     from a record of minute 0, written by an agent before it.
 *
 * Build options (-D):
 *   OLD                  the protocol before the owed list: the record
 *                        written before the names it owes, a failed write
 *                        ignored (the jobs start all the same)
 *   BREAK_NAMES_AFTER_DONE   the "done" record before the names it owed
 *   BREAK_READ_ONCE      the record read once, when the process starts, not
 *                        at each claim that takes the lock
 *   BREAK_START_UNWRITTEN    the jobs start though the "starting" record
 *                        could not be written
 *   BREAK_NO_STARTING    no "starting" record before the starts: only "done"
 *                        after them
 *   BREAK_CLOCK_FIRST    the clocks read before the claim
 *   BREAK_LOCK_KEPT      a lock that outlives its holder's end
 *   LAST, DUE, LIVES, EXECS, FAILS, TEARS: the bounds below
 */

#ifndef LAST
#define LAST 4 /* minutes 1 .. LAST are checked; the record starts at 0 */
#endif
#ifndef DUE
#define DUE 22 /* the due minutes as bits: 1, 2 and 4 (3 is due to nothing) */
#endif
#ifndef LIVES
#define LIVES 2 /* how often the unit starts its agent again after an end */
#endif
#ifndef EXECS
#define EXECS 1 /* execs into an upgraded executable, in all */
#endif
#ifndef FAILS
#define FAILS 2 /* record writes that fail, in all */
#endif
#ifndef TEARS
#ifdef OLD
#define TEARS 0 /* a record renamed into place is never torn */
#else
#define TEARS 1 /* record writes torn, in all */
#endif
#endif

#define NONE 255
#define BIT(m) (1 << (m))
#define ISDUE(m) ((DUE & BIT(m)) != 0)
/* The minutes after m up to and not including n. */
#define BETWEEN(m, n) ((BIT(n) - 1) & ~(BIT((m) + 1) - 1))

/* What a record read holds: Pendrel/EvaluatedRecord.h RecordOnDisk::State. */
#define NOREC 0
#define UNREADABLE 1
#define READ 2
#define READ_TORN 3 /* TWO_SLOTS: the newest whole slot, the other one torn */

byte now = 1; /* the wall clock's minute */

/* The record on disk: Pendrel/EvaluatedRecord.h EvaluatedRecord. */
bool disk_torn = false;
byte disk_min = 0;
bool disk_starting = false;
byte disk_owed = 0;

byte lock = 0; /* the holder's id; 0: free */
byte execs = EXECS;
byte fails = FAILS;
byte tears = TEARS;

/* Per agent id (1: the unit's, 2: the second one): what it knows. */
bool alive[4];
bool holds[4];
bool waiting[4];
byte mstate[4]; /* the record in memory: PDAppDelegate record_ */
byte mmin[4];
bool mstarting[4];
byte mowed[4];

/* What happened, for the properties. */
byte started[LAST + 1];
byte named = 0;
byte unwritten = 0; /* minutes whose "starting" record failed */

/* The clock moves on by one minute at a time, at any moment, so by one or
 * more between any two steps of an agent. */
active proctype clock() {
end:
  do
  :: now < LAST -> now++
  od
}

/* Whether agent `id` may end here (a crash, a kill, a stop): the unit starts
 * the first one again while it has starts left; the second one ends once. */
#define CAN_END (lives > 0 || id == 2)

/* The record read, into the agent's memory: Pendrel/EvaluatedRecord.cpp
 * ReadRecordFile. */
inline read_record() {
#ifdef TWO_SLOTS
  mstate[id] = (disk_torn -> READ_TORN : READ); mmin[id] = disk_min; mstarting[id] = disk_starting; mowed[id] = disk_owed
#else
  if
  :: disk_torn -> mstate[id] = UNREADABLE
  :: else -> mstate[id] = READ; mmin[id] = disk_min; mstarting[id] = disk_starting; mowed[id] = disk_owed
  fi
#endif
}

/* The claim: Pendrel/PDAppDelegateSoleAgent.cpp ClaimSoleAgent, and the
 * record read when it takes the lock (Taken). A claim is refused only
 * while a live agent holds the lock. */
inline claim() {
  if
  :: holds[id] -> skip
  :: !holds[id] && lock == 0 ->
    lock = id; holds[id] = true; waiting[id] = false;
#ifndef BREAK_READ_ONCE
    read_record()
#endif
  :: !holds[id] && lock != 0 -> assert(alive[lock]); /* lock */ waiting[id] = true
  fi
}

/* A process begins (the unit's start, its restart, an exec into an upgraded
 * executable): no lock, an empty memory. */
inline begin() {
  alive[id] = true; holds[id] = false; waiting[id] = false; mstate[id] = NOREC; last = NONE;
#ifdef BREAK_READ_ONCE
  read_record();
#endif
}

/* The disk after a whole write of {m, st, ow}: Pendrel/PDAppDelegateSoleAgent.cpp
 * StoreRecord. */
#define WRITTEN(m, st, ow) disk_torn = false; disk_min = m; disk_starting = st; disk_owed = ow

/* After a failed "starting" record: nothing starts (unrecorded), or, in the
 * old protocol and the breakage, the jobs start all the same. */
#if defined(OLD) || defined(BREAK_START_UNWRITTEN)
#define AFTER_FAILED_START goto start
#else
#define AFTER_FAILED_START goto unrecorded
#endif

proctype agent(byte id; byte lives) {
  byte last = NONE; /* the minute of this process's last tick */
  byte n;           /* this tick's clock reading */
  byte missed;      /* the decision's minutes to name */
  bool starts;      /* jobs are due in n and the decision evaluates n */

  /* PDAppDelegate::applicationDidFinishLaunching: a process's first tick
   * comes at once. */
  atomic { begin() }
  goto tick;

  /* PDAppDelegate::armNextTick: the next tick one second after the turn of
   * the minute. The run is over at the last minute; a waiting agent's next
   * tick would find a lock freed after its last one: that claim is made
   * here. */
end_idle:
  if
  :: now != last -> skip
  :: atomic { now == LAST && last == LAST && !holds[id] && lock == 0 -> claim() }; goto end_over
  fi;

tick:
  /* PDAppDelegate::loadSchedule: the claim, then the clocks, then
   * Pendrel/EvaluatedRecord.cpp DecideMinutes, pure, from the record in
   * memory. */
#ifdef BREAK_CLOCK_FIRST
  n = now;
#endif
  atomic {
    claim();
#ifndef BREAK_CLOCK_FIRST
    n = now;
#endif
    last = n;
    missed = 0;
    starts = false;
    if
    :: !holds[id] -> skip
    :: holds[id] && mstate[id] == NOREC -> starts = ISDUE(n)
    :: holds[id] && mstate[id] == UNREADABLE -> missed = BIT(n)
    :: holds[id] && (mstate[id] == READ || mstate[id] == READ_TORN) ->
#ifndef OLD
      missed = mowed[id];
#endif
      assert(mmin[id] <= n); /* order: no record of a minute after the clock's */
      if
      :: mstarting[id] -> missed = missed | BIT(mmin[id])
      :: else -> skip
      fi;
      if
      :: mmin[id] < n -> missed = missed | BETWEEN(mmin[id], n); starts = ISDUE(n)
      :: mmin[id] == n -> skip
      :: mmin[id] > n -> starts = ISDUE(n)
      fi;
      if
      :: mstate[id] == READ_TORN -> starts = false; missed = missed | BIT(n)
      :: else -> skip
      fi
    fi;
    mstate[id] = (holds[id] -> READ : mstate[id])
  }
  if
  :: !holds[id] -> goto ticked
  :: else -> skip
  fi;

  /* b. PDAppDelegate::runTick: the record of n, "starting" when jobs are
   * due, with what it owes (the old protocol: without). */
#ifdef OLD
#define OWED 0
#else
#define OWED missed
#endif
#ifdef BREAK_NO_STARTING
  if
  :: starts -> goto start
  :: else -> skip
  fi;
#endif
  if
  :: CAN_END -> goto ended
  :: atomic { WRITTEN(n, starts, OWED); mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED }
  :: atomic {
       fails > 0 -> fails--; mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED;
       unwritten = unwritten | (starts -> BIT(n) : 0)
     }
     AFTER_FAILED_START
  :: atomic {
       tears > 0 -> tears--; disk_torn = true; mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED;
       unwritten = unwritten | (starts -> BIT(n) : 0)
     }
     AFTER_FAILED_START
  :: atomic { tears > 0 && CAN_END -> tears--; disk_torn = true }; goto ended
  fi;

start:
  /* c. PDAppDelegate.cpp startDueJobs. */
  if
  :: starts && CAN_END -> goto ended
  :: atomic {
       if
       :: starts ->
         assert(started[n] == 0 || (unwritten & BIT(n)) == 0); /* unwritten */
         assert(started[n] == 0); /* once */
         started[n]++
       :: else -> skip
       fi
     }
  fi;

#if !defined(OLD) && !defined(BREAK_NAMES_AFTER_DONE)
  /* d. Pendrel/MissedMinutes.cpp LogMissedJobs, after the starts. */
  if
  :: missed != 0 && CAN_END -> goto ended
  :: atomic { named = named | missed }
  fi;
#endif

  /* e. The record of n, done, owing nothing: PDAppDelegate::store, skipped
   * when b wrote just that (the old protocol: only after starts). The copy
   * in memory says so whatever the write did. */
#ifdef OLD
#define CHANGED starts
#else
#define CHANGED (starts || missed != 0)
#endif
  if
  :: CHANGED && CAN_END -> goto ended
  :: atomic { CHANGED -> WRITTEN(n, false, 0); mstarting[id] = false; mowed[id] = 0 }
  :: atomic { CHANGED && fails > 0 -> fails--; mstarting[id] = false; mowed[id] = 0 }
  :: atomic { CHANGED && tears > 0 -> tears--; disk_torn = true; mstarting[id] = false; mowed[id] = 0 }
  :: atomic { CHANGED && tears > 0 && CAN_END -> tears--; disk_torn = true }; goto ended
  :: atomic { !CHANGED -> skip }
  fi;

#if defined(OLD) || defined(BREAK_NAMES_AFTER_DONE)
  /* d, after the record that no longer owes them. */
  if
  :: missed != 0 && CAN_END -> goto ended
  :: atomic { named = named | missed }
  fi;
#endif
  goto ticked;

unrecorded:
  /* A "starting" record that cannot be written: nothing starts; the
   * minute's due jobs and everything owed are named (unrecorded); the copy
   * in memory says n is done and owes nothing. */
  if
  :: CAN_END -> goto ended
  :: atomic { named = named | missed | (starts -> BIT(n) : 0); mstarting[id] = false; mowed[id] = 0 }
  fi;

ticked:
  atomic { n = 0; missed = 0; starts = false }
  /* After the tick: an end (the unit's stop, a kill), an upgrade
   * (PDAppDelegate::followExecutable, the holder's and a waiting agent's
   * alike: the exec gives the lock up, close-on-exec, and the new
   * executable ticks at once, claiming and reading afresh), or the wait for
   * the next minute. */
  if
  :: CAN_END -> goto ended
  :: atomic {
       execs > 0 -> execs--;
       if
       :: holds[id] -> lock = 0
       :: else -> skip
       fi;
       begin()
     }
     goto tick
  :: goto end_idle
  fi;

ended:
  /* The process is gone, and with it its lock (flock; BREAK_LOCK_KEPT: a
   * lock left to no one, id 3). The unit starts the first agent again. */
  atomic {
    alive[id] = false;
    waiting[id] = false;
    if
#ifdef BREAK_LOCK_KEPT
    :: holds[id] -> lock = 3
#else
    :: holds[id] -> lock = 0
#endif
    :: else -> skip
    fi;
    holds[id] = false;
    n = 0; missed = 0; starts = false; last = NONE
  }
  if
  :: lives > 0 -> atomic { lives--; begin() }; goto tick
  :: else -> skip
  fi;
end_over:
  skip
}

/* Whether a record (on disk, or the holder's copy) still owes minute m to
 * whoever holds it next: owed, the minute of a "starting" record, or a
 * minute after the record's. */
#define OWES(torn, st, mn, ow, m) (!(torn) && (((ow) & BIT(m)) != 0 || ((st) && (mn) == (m)) || (m) > (mn)))
#define HOLDER_OWES(i, m) (!holds[i] || OWES(mstate[i] == UNREADABLE, mstarting[i], mmin[i], mowed[i], m))
#ifdef TWO_SLOTS
#define DISK_TORN false /* the other slot still holds the last whole record */
#else
#define DISK_TORN disk_torn
#endif

init {
  atomic {
    run agent(1, LIVES);
    run agent(2, 0)
  }
  /* The run is over: the clock at its last minute, every agent idle or
   * gone. */
  timeout ->
  atomic {
    byte m = 1;
    do
    :: m > LAST -> break
    :: else ->
      if
      :: ISDUE(m) && started[m] == 0 && (named & BIT(m)) == 0 ->
        assert(OWES(DISK_TORN, disk_starting, disk_min, disk_owed, m)); /* named */
        assert(HOLDER_OWES(1, m) && HOLDER_OWES(2, m)) /* named */
      :: else -> skip
      fi;
      m++
    od;
    assert(!(alive[1] && waiting[1] && lock == 0) && !(alive[2] && waiting[2] && lock == 0)) /* lock */
  }
}
