# Long end-to-end runs of the memory-consistency cases through the built
# kaltor: two CPUs and every CPU, plain and with all five mpcons tones, a
# 64 MiB test memory, and the default run. The two-CPU runs go in a pair
# lane, the every-CPU runs in the wide lane; kaltor's own -t limit ends a hang
# first, with status 124.
kaltor_long_gtests(mpcons_cases_e2e test_mpcons_cases_e2e MpconsCasesE2E 1800
  TwoCpusPlain:3 TwoCpusAllTones:3 TwoCpus64MiB:3 DefaultRunOnTwoCpusPasses:3
  AllCpusPlain:0 AllCpusAllTones:0 AllCpus64MiB:0 DefaultRunPasses:0)
