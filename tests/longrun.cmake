# Long end-to-end runs of the long-run options: a --duration run of several
# passes on two CPUs, interrupts, the time limit's report, rejected values,
# the ring orders of two passes on five CPUs. The two-CPU runs go in pair
# lanes, the five-CPU run in the wide one.
kaltor_long_gtests(longrun_e2e test_longrun_e2e LongRunE2E 240
  DurationRunsSeveralPassesWithItsStateFile:1 InterruptEndsTheRunAfterItsPassAndASecondAtOnce:2
  TimeLimitSaysHowFarTheRunGot:3 RejectedOptionValuesEndWithTwo:0
  RetestGivesEveryTryItsRecordAndTestCase:1 InterruptedPassListsTheCasesItDidNotRun:2
  TwoPassesOnFiveCpusHandOnBetweenEveryPair:0)
