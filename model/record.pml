/*
 * The claim of a schedule and the record of evaluated minutes, as a model
 * that SPIN checks in every interleaving: two agents (the unit's, which the
 * unit starts again after an end, and a second one that waits for the lock
 * and takes over), each able to end at any step, any write of the record
 * able to fail or be torn, an upgrade's exec after any tick, and the clock
 * moving on by one or more minutes between any two steps. model/check.sh
 * runs it; each step names the code it stands for.
 *
 * What it checks (the assertions' comments name them):
 *   once       no minute's jobs start twice;
 *   named      every due minute is started, or named missed, or still owed
 *              by the record (on disk, and in the holder's memory) to
 *              whoever holds it next; checked when the run is over: the
 *              clock at its last minute, every agent idle or gone;
 *   unwritten  a minute whose "starting" record could not be written never
 *              starts a second time (`once`, told apart);
 *   lock       no agent waits while the lock is free: a claim is refused
 *              only while a live agent holds the lock, and when the run is
 *              over no live agent waits beside a free lock (the model lets a
 *              waiting agent tick whenever the lock is free, so this holds
 *              as long as the lock is freed when its holder ends);
 *   order      a record read is never of a minute after the clock's reading.
 *
 * What it leaves out, and why that is safe:
 *   - Jobs: a minute is due or not (DUE) and its jobs start in one step. An
 *     end among several starts leaves what an end before them leaves (the
 *     "starting" record), so the successor names the whole minute.
 *   - Missed lines: a minute named is a bit. Spans, reasons, the lines' text
 *     and the block's size limit are the unit tests' (AgentSuccessionTest,
 *     MissedRunsTest). Naming is one step: an end partway through leaves
 *     the record that still owes every span, as an end before the first.
 *   - The clock never goes back: a clock set back makes a tick evaluate a
 *     minute again by design (the local minute happens twice).
 *   - Boots, time zones, the reasons' choice: they change the lines' words,
 *     not which minutes start or are named.
 *   - The lock is flock on one file: taken at once or refused, freed by the
 *     holder's end or exec. Left out: a lock file removed from outside (two
 *     holders of two files), a file system without locks (the agent runs
 *     alone, as it says).
 *   - A tick that throws (no memory): it logs an error; settle still counts
 *     its minute evaluated and keeps what it owed.
 *   - The schedule, the main executable and its removal: each makes a tick
 *     start nothing, as a minute that is not due does.
 *   - A write is whole, failed (nothing changed) or torn (unreadable); the
 *     agent sees the failure, or ends with the tear (a crash or power cut).
 *     A write reported failed that reached the disk whole only makes the
 *     successor name a minute again: what it says is no more than the
 *     agent's memory holds, and the agent started nothing on it.
 *     Left out: a power cut that loses a write the agent saw succeed (no
 *     fdatasync, which could block the tick on a slow disk); it can start a
 *     minute twice only when the machine is up again within that minute.
 *   - A torn record loses what it owed, as Pendrel(1) documents: `lost`
 *     keeps those minutes out of `named`.
 *   - The schedule's first agent, with no record at all: the run starts
 *     from a record of minute 0 that an earlier agent wrote.
 *
 * Build options (-D):
 *   OLD                     the protocol before the owed list: the record
 *                           says nothing owed, is written before the names,
 *                           and a failed write is ignored
 *   BREAK_NAMES_AFTER_DONE  the "done" record before the names it owed
 *   BREAK_READ_ONCE         the record read when the process starts, not at
 *                           each claim that takes the lock
 *   BREAK_START_UNWRITTEN   jobs start though their "starting" record failed
 *   BREAK_NO_STARTING       no "starting" record: only "done" after starts
 *   BREAK_CLOCK_FIRST       the clocks read before the claim
 *   BREAK_LOCK_KEPT         a lock that outlives its holder
 *   BREAK_WRITE_UNREAD      a record that could not be read is written over
 *   BREAK_STALE_FILE        writes go on into a removed record file
 *   READFAILS=1             a read of the record may fail, the file intact
 *   REMOVED=1               the record file may be removed from outside, once
 *                           (a removal loses what the record owed, as a tear;
 *                           a minute started before it may start again)
 *   LAST, DUE, LIVES, EXECS, FAILS, TEARS: the bounds below
 */

#ifndef LAST
#define LAST 4 /* minutes 1 .. LAST are checked; the record starts at 0 */
#endif
#ifndef DUE
#define DUE 22 /* the due minutes as bits: 1, 2 and 4 (3 is due to nothing) */
#endif
#ifndef LIVES
#define LIVES 1 /* how often the unit starts its agent again after an end */
#endif
#ifndef EXECS
#define EXECS 1 /* execs into an upgraded executable, in all */
#endif
#ifndef FAILS
#define FAILS 1 /* record writes that fail, in all */
#endif
#ifndef REMOVED
#define REMOVED 0 /* 1: the record file may be removed from outside, once */
#endif
#ifndef READFAILS
#define READFAILS 0 /* record reads that fail (the file intact), in all */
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
#define ALL (BIT(LAST + 1) - 1)
/* The minutes after m up to and not including n. */
#define BETWEEN(m, n) ((BIT(n) - 1) & ~(BIT((m) + 1) - 1))

/* What an agent knows of the record: Pendrel/EvaluatedRecord.h
 * RecordOnDisk::State. */
#define NOREC 0
#define UNREADABLE 1
#define READ 2
#define READFAILED 3 /* the read failed (the store's error): MinuteRecord::mustRead */

byte now = 1; /* the wall clock's minute */

/* The record on disk, one block: Pendrel/EvaluatedRecord.h EvaluatedRecord
 * (minute, startsDone, owed). */
bool disk_none = false; /* no file (REMOVED): the next read finds no record */
bool disk_torn = false;
byte disk_min = 0;
bool disk_starting = false;
byte disk_owed = 0;

byte lock = 0; /* the holder's id; 0: free; 3: no live process */
byte execs = EXECS;
byte fails = FAILS;
byte tears = TEARS;
byte readfails = READFAILS;
byte stale = 0; /* BREAK_STALE_FILE: agents (bits) writing into a removed file */

/* Per agent id (1: the unit's, 2: the second one). */
bool alive[4];
bool holds[4];
bool waiting[4];
byte mstate[4]; /* the record in memory: MinuteRecord::known_ */
byte mmin[4];
bool mstarting[4];
byte mowed[4];

/* What happened, for the properties. */
byte started = 0;   /* minutes whose jobs started */
byte removal = 0;   /* REMOVED: the minutes up to the file's removal */
byte named = 0;
byte unwritten = 0; /* minutes whose "starting" record failed */
byte lost = 0;      /* minutes that a torn record owed */

/* For the trails: a set of minutes 1 .. 4 as "-23-". */
#define MC(x, m) (((x) & BIT(m)) != 0 -> 48 + (m) : 45)
#define SAY_SET(x) printf("%c%c%c%c", MC(x, 1), MC(x, 2), MC(x, 3), MC(x, 4))

inline say_disk() {
  if
  :: disk_none -> printf("none (no file)")
  :: !disk_none && disk_torn -> printf("torn")
  :: else ->
    if
    :: disk_starting -> printf("{%d starting, owed ", disk_min)
    :: else -> printf("{%d done, owed ", disk_min)
    fi;
    SAY_SET(disk_owed);
    printf("}")
  fi
}

/* What the record on disk owes: its spans, its minute when "starting", the
 * minutes after it. */
#define OWED_ON_DISK \
  (disk_none || disk_torn -> 0 : (disk_owed | (disk_starting -> BIT(disk_min) : 0) | (ALL & ~(BIT(disk_min + 1) - 1))))

/* The clock moves on by one minute at a time, at any moment, so by one or
 * more between any two steps of an agent. */
active proctype clock() {
end:
  do
  :: atomic { now < LAST -> now++; printf("-- the clock turns to minute %d\n", now) }
  od
}

#if REMOVED
/* Someone removes the record file, once, at any moment: what it owed is
 * lost (as with a tear); the holder's next write makes it anew. */
active proctype remover() {
  atomic {
    !disk_none ->
    lost = lost | OWED_ON_DISK;
    disk_none = true; disk_torn = false;
#ifdef BREAK_STALE_FILE
    stale = (holds[1] -> BIT(1) : 0) | (holds[2] -> BIT(2) : 0);
#endif
    removal = BIT(now + 1) - 1; /* its own minute and those before may start again: nothing tells */
    printf("-- someone removes the record file\n")
  }
}
#endif

/* Whether agent `id` may end here (a crash, a kill, a stop): the unit's
 * agent while the unit has a start left for it; the second one once. */
#define CAN_END (lives > 0 || id == 2)

/* The record read into the agent's memory: Pendrel/EvaluatedRecord.cpp
 * MinuteRecord::reread (RecordFile::read, RecordOfBytes). */
inline reread() {
#ifdef BREAK_STALE_FILE
  stale = stale & ~BIT(id);
#endif
  if
  :: disk_none -> mstate[id] = NOREC; printf("agent %d reads the record: ", id)
  :: !disk_none && disk_torn -> mstate[id] = UNREADABLE; printf("agent %d reads the record: ", id)
  :: !disk_none && !disk_torn ->
    mstate[id] = READ; mmin[id] = disk_min; mstarting[id] = disk_starting; mowed[id] = disk_owed;
    printf("agent %d reads the record: ", id)
#if READFAILS > 0
  :: !disk_none && readfails > 0 ->
    readfails--; mstate[id] = READFAILED;
    printf("agent %d cannot read the record, which holds ", id)
#endif
  fi;
  say_disk();
  printf("\n")
}

/* The claim: Pendrel/PDAppDelegateSoleAgent.cpp ClaimSoleAgent (the lock:
 * platform/InstanceLock.cpp InstanceLock::acquire); the record read at a
 * claim that took the lock (Pendrel/PDAppDelegate.cpp
 * PDAppDelegate::loadSchedule, claim.taken). */
inline claim() {
  if
  :: holds[id] && mstate[id] != READFAILED -> skip
  :: holds[id] && mstate[id] == READFAILED -> reread() /* read again at every tick until it works */
  :: !holds[id] && lock == 0 ->
    lock = id; holds[id] = true; waiting[id] = false;
    printf("agent %d takes the lock\n", id);
#ifndef BREAK_READ_ONCE
    reread()
#endif
  :: !holds[id] && lock != 0 ->
    assert(alive[lock]); /* lock */
    waiting[id] = true;
    printf("agent %d waits: agent %d holds the lock\n", id, lock)
  fi
}

/* A process begins (the unit's start, its restart, an exec into an upgraded
 * executable): no lock, an empty memory; its first tick comes at once
 * (Pendrel/PDAppDelegate.cpp PDAppDelegate::applicationDidFinishLaunching). */
inline begin() {
  alive[id] = true; holds[id] = false; waiting[id] = false; mstate[id] = NOREC; last = NONE;
#ifdef BREAK_READ_ONCE
  reread();
#endif
}

/* A tear: the block reads as no record from now on, and what it owed (its
 * spans, its minute when "starting", the minutes after it) is lost: the
 * next holder names only its own minute (unknown). */
#define TEAR lost = lost | OWED_ON_DISK; disk_none = false; disk_torn = true

/* Whether the agent may write: Pendrel/EvaluatedRecord.cpp MinuteRecord::write
 * writes nothing over a record that could not be read (it may be intact). */
#ifdef BREAK_WRITE_UNREAD
#define MAYWRITE true
#else
#define MAYWRITE (mstate[id] != READFAILED)
#endif

/* The disk after a whole write: Pendrel/EvaluatedRecord.cpp
 * MinuteRecord::write (RecordFile::write: one pwrite of the block, into the
 * file the path names then, made anew when it was removed:
 * platform/OwnFile.cpp OwnFile::isAt, OwnFile::writeAtStart). */
#ifdef BREAK_STALE_FILE
#define WRITTEN(m, st, ow) \
  if \
  :: (stale & BIT(id)) == 0 -> disk_none = false; disk_torn = false; disk_min = m; disk_starting = st; disk_owed = ow \
  :: else -> printf("into the removed file: ") \
  fi
#else
#define WRITTEN(m, st, ow) disk_none = false; disk_torn = false; disk_min = m; disk_starting = st; disk_owed = ow
#endif

/* The end of the process, at any step (a crash, a kill, the unit's stop):
 * its lock goes with it (platform/InstanceLock.cpp: flock on a descriptor
 * of its own; BREAK_LOCK_KEPT: a lock left to no live process), and the
 * unit starts its agent again while it may (packaging/pendrel.service.in,
 * Restart=always). */
#ifdef BREAK_LOCK_KEPT
#define LOCK_AFTER_END 3
#else
#define LOCK_AFTER_END 0
#endif
inline finish() {
  printf("agent %d ends\n", id);
  alive[id] = false;
  waiting[id] = false;
  if
  :: holds[id] -> lock = LOCK_AFTER_END
  :: else -> skip
  fi;
  holds[id] = false;
  n = 0; missed = 0; starts = false; last = NONE;
  if
  :: lives > 0 -> lives--; goto tick
  :: else -> goto gone
  fi
}
#define END :: atomic { CAN_END -> finish() }

/* After the holder's tick, in the tick's last step: an end, an upgrade
 * (Pendrel/PDAppDelegate.cpp PDAppDelegate::followExecutable: the exec
 * gives the lock up, being close-on-exec, and the new executable ticks at
 * once, claiming and reading afresh), or the wait for the next minute
 * (PDAppDelegate::armNextTick). Taking the choice at once loses nothing:
 * nothing happens to a holder between its ticks. */
#define AFTER_TICK \
  n = 0; missed = 0; starts = false; \
  if \
  :: CAN_END -> finish() \
  :: execs > 0 -> \
    execs--; lock = 0; holds[id] = false; alive[id] = false; \
    printf("agent %d goes on in an upgraded executable\n", id); goto tick \
  :: goto end_idle \
  fi

/* Where a tick goes on after each step: c when jobs start, d when
 * something is owed, e when the record changes; the old protocol and
 * BREAK_NAMES_AFTER_DONE name after e. */
#ifdef OLD
#define OWED 0
#else
#define OWED missed
#endif
#if defined(OLD) || defined(BREAK_NAMES_AFTER_DONE)
#define AFTER_START goto settle
#define AFTER_SETTLE if :: missed != 0 -> goto names :: else -> AFTER_TICK fi
#define AFTER_NAMES AFTER_TICK
#else
#define AFTER_START if :: missed != 0 -> goto names :: else -> goto settle fi
#define AFTER_SETTLE AFTER_TICK
#define AFTER_NAMES goto settle
#endif
#ifdef BREAK_NAMES_AFTER_DONE
#define AFTER_BEGIN if :: starts -> goto start :: !starts && missed != 0 -> goto settle :: else -> AFTER_TICK fi
#else
#define AFTER_BEGIN if :: starts -> goto start :: !starts && missed != 0 -> goto names :: else -> AFTER_TICK fi
#endif
/* After a failed "starting" record: nothing starts (unrecorded); in the
 * old protocol and BREAK_START_UNWRITTEN the tick goes on as if written. */
#if defined(OLD) || defined(BREAK_START_UNWRITTEN)
#define AFTER_FAILED_BEGIN AFTER_BEGIN
#else
#define AFTER_FAILED_BEGIN goto unrecorded
#endif

proctype agent(byte id; byte lives) {
  byte last = NONE; /* the minute of this process's last tick */
  byte n;           /* this tick's clock reading */
  byte missed;      /* the decision's minutes to name */
  bool starts;      /* jobs are due in n and the decision evaluates n */

  goto tick;

  /* Pendrel/PDAppDelegate.cpp PDAppDelegate::armNextTick: the holder's next
   * tick one second after the turn of the minute. A waiting agent tries at
   * each of its ticks; those that find the lock held change nothing (nor
   * does its exec into an upgrade: it holds and knows nothing), so the
   * model lets it tick when the lock is free, at any moment (its timer may
   * come late). */
end_idle:
  if
  :: holds[id] && now != last -> skip
  :: !holds[id] && lock == 0 -> skip
  fi;

tick:
  /* Pendrel/PDAppDelegate.cpp PDAppDelegate::loadSchedule: the claim, then
   * the clocks, then Pendrel/EvaluatedRecord.cpp MinuteRecord::decide
   * (DecideMinutes, pure, from the record in memory). */
#ifdef BREAK_CLOCK_FIRST
  atomic {
    if
    :: !alive[id] -> printf("agent %d starts\n", id); begin()
    :: else -> skip
    fi;
    n = now
  }
#endif
  atomic {
#ifndef BREAK_CLOCK_FIRST
    if
    :: !alive[id] -> printf("agent %d starts\n", id); begin()
    :: else -> skip
    fi;
#endif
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
    :: holds[id] && (mstate[id] == UNREADABLE || mstate[id] == READFAILED) -> missed = BIT(n)
    :: holds[id] && mstate[id] == READ ->
#ifndef OLD
      missed = mowed[id];
#endif
      assert(mmin[id] <= n); /* order */
      if
      :: mstarting[id] -> missed = missed | BIT(mmin[id])
      :: else -> skip
      fi;
      if
      :: mmin[id] < n -> missed = missed | BETWEEN(mmin[id], n); starts = ISDUE(n)
      :: mmin[id] == n -> skip
      :: mmin[id] > n -> starts = ISDUE(n)
      fi
    fi;
    if
    :: holds[id] ->
      mstate[id] = (mstate[id] == READFAILED -> READFAILED : READ);
      printf("agent %d ticks at minute %d: ", id, n);
      if
      :: starts -> printf("jobs due")
      :: !starts && ISDUE(n) -> printf("due, not to be evaluated")
      :: !starts && !ISDUE(n) -> printf("nothing due")
      fi;
      printf("; to name ");
      SAY_SET(missed);
      printf("\n")
    :: else -> n = 0; goto end_idle /* a waiting agent's tick ends here */
    fi
  }

  /* b. Pendrel/PDAppDelegate.cpp PDAppDelegate::runTick, through
   * Pendrel/EvaluatedRecord.cpp MinuteRecord::begin: the record of n,
   * "starting" when jobs are due, owing what the decision names (the old
   * protocol: nothing). */
#ifdef BREAK_NO_STARTING
  if
  :: atomic { starts -> mmin[id] = n; mstarting[id] = false; mowed[id] = OWED; goto start }
  :: else -> skip
  fi;
#endif
  if
  END
  :: atomic {
       MAYWRITE -> printf("agent %d writes ", id); WRITTEN(n, starts, OWED); say_disk(); printf("\n");
       mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED;
       AFTER_BEGIN
     }
  :: atomic {
       MAYWRITE && fails > 0 -> fails--; mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED;
       unwritten = unwritten | (starts -> BIT(n) : 0);
       printf("agent %d cannot write its record of minute %d\n", id, n);
       AFTER_FAILED_BEGIN
     }
  :: atomic {
       !MAYWRITE -> mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED;
       printf("agent %d writes nothing: its record could not be read\n", id);
       AFTER_FAILED_BEGIN
     }
  :: atomic {
       MAYWRITE && tears > 0 -> tears--; TEAR; mmin[id] = n; mstarting[id] = starts; mowed[id] = OWED;
       unwritten = unwritten | (starts -> BIT(n) : 0);
       printf("agent %d's record of minute %d is torn (a short write)\n", id, n);
       AFTER_FAILED_BEGIN
     }
  :: atomic {
       MAYWRITE && tears > 0 && CAN_END -> tears--; TEAR;
       printf("agent %d's record of minute %d is torn by its end\n", id, n);
       finish()
     }
  fi;

start:
  /* c. Pendrel/PDAppDelegate.cpp startDueJobs, from runTick. */
  if
  END
  :: atomic {
       printf("agent %d starts the jobs of minute %d\n", id, n);
       assert((started & ~removal & BIT(n)) == 0 || (unwritten & BIT(n)) == 0); /* unwritten */
       assert((started & ~removal & BIT(n)) == 0); /* once */
       started = started | BIT(n);
       AFTER_START
     }
  fi;

names:
  /* d. Pendrel/PDAppDelegate.cpp PDAppDelegate::runTick: each owed span
   * named (Pendrel/MissedMinutes.cpp LogMissedJobs), then
   * MinuteRecord::named. */
  if
  END
  :: atomic { named = named | missed; printf("agent %d names missed ", id); SAY_SET(missed); printf("\n"); AFTER_NAMES }
  fi;

settle:
  /* e. Pendrel/EvaluatedRecord.cpp MinuteRecord::settle, from
   * PDAppDelegate::loadSchedule: the record of n, done, owing nothing,
   * written when it differs from the last written. The memory says so
   * whatever the write did. */
  if
  END
  :: atomic {
       MAYWRITE -> printf("agent %d writes ", id); WRITTEN(n, false, 0); say_disk(); printf("\n");
       mstarting[id] = false; mowed[id] = 0;
       AFTER_SETTLE
     }
  :: atomic {
       MAYWRITE && fails > 0 -> fails--; mstarting[id] = false; mowed[id] = 0;
       printf("agent %d cannot write its done record\n", id);
       AFTER_SETTLE
     }
  :: atomic {
       MAYWRITE && tears > 0 -> tears--; TEAR; mstarting[id] = false; mowed[id] = 0;
       printf("agent %d's done record is torn (a short write)\n", id);
       AFTER_SETTLE
     }
  :: atomic {
       MAYWRITE && tears > 0 && CAN_END -> tears--; TEAR;
       printf("agent %d's done record is torn by its end\n", id);
       finish()
     }
  :: atomic { !MAYWRITE -> mstarting[id] = false; mowed[id] = 0; AFTER_SETTLE }
  fi;

unrecorded:
  /* A "starting" record that cannot be written (Pendrel/PDAppDelegate.cpp
   * PDAppDelegate::runTick, MinuteRecord::begin false): nothing starts; the
   * minute's due jobs are named (unrecorded) and so is everything owed; the
   * memory says n is done and owes nothing. */
  if
  END
  :: atomic {
       named = named | missed | (starts -> BIT(n) : 0); mstarting[id] = false; mowed[id] = 0;
       printf("agent %d starts nothing, names missed ", id); SAY_SET(missed | (starts -> BIT(n) : 0)); printf("\n")
     }
  fi;
  /* MinuteRecord::settle tries the write again: {n, done, none}. */
  if
  END
  :: atomic { MAYWRITE -> printf("agent %d writes ", id); WRITTEN(n, false, 0); say_disk(); printf("\n"); AFTER_TICK }
  :: atomic { MAYWRITE && fails > 0 -> fails--; printf("agent %d cannot write its done record\n", id); AFTER_TICK }
  :: atomic {
       MAYWRITE && tears > 0 -> tears--; TEAR; printf("agent %d's done record is torn (a short write)\n", id); AFTER_TICK
     }
  :: atomic { !MAYWRITE -> AFTER_TICK }
  :: atomic {
       MAYWRITE && tears > 0 && CAN_END -> tears--; TEAR;
       printf("agent %d's done record is torn by its end\n", id);
       finish()
     }
  fi;
gone:
  skip
}

/* Whether a record (on disk, or the holder's copy) still owes minute m to
 * whoever holds it next: owed, the minute of a "starting" record, or a
 * minute after the record's. */
#define OWES(torn, st, mn, ow, m) (!(torn) && (((ow) & BIT(m)) != 0 || ((st) && (mn) == (m)) || (m) > (mn)))
#define DISK_OWES(m) (!disk_none && OWES(disk_torn, disk_starting, disk_min, disk_owed, m))
#define HOLDER_OWES(i, m) \
  (!holds[i] || mstate[i] == READFAILED || OWES(mstate[i] == UNREADABLE, mstarting[i], mmin[i], mowed[i], m))

init {
  byte m = 1;
  atomic {
    run agent(1, LIVES);
    run agent(2, 0)
  }
  /* The run is over: the clock at its last minute, every agent idle or
   * gone. */
  timeout ->
  atomic {
    do
    :: m > LAST -> break
    :: else ->
      if
      :: ISDUE(m) && (started & BIT(m)) == 0 && (named & BIT(m)) == 0 && (lost & BIT(m)) == 0 ->
        printf("minute %d was due; it is neither started nor named, and the record is ", m);
        say_disk();
        printf("\n");
        assert(DISK_OWES(m)); /* named */
        assert(HOLDER_OWES(1, m) && HOLDER_OWES(2, m)) /* named */
      :: else -> skip
      fi;
      m++
    od;
    assert(!(alive[1] && waiting[1] && lock == 0) && !(alive[2] && waiting[2] && lock == 0)) /* lock */
  }
}
