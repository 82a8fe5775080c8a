// The test matrix: the test, five classes, their methods and the methods'
// test cases, each a record with its run and cleanup operations.
#pragma once

struct mp_thrarg;
struct mp_node;
struct mp_tcase;

// The run operation of a node; which member is set depends on the level.
union mp_run_op {
  // test: (the 5 enable-byte arrays, count, coverage)
  int (*test)(unsigned char** enables, int count, int coverage);
  // class: (its enable bytes, count, coverage)
  int (*cls)(unsigned char* enable, int count, int coverage);
  // method: (its enable byte, count, coverage)
  int (*method)(unsigned char enable, int count, int coverage);
};

union mp_children {
  mp_node* nodes;         // test and classes: classes or methods
  const mp_tcase* cases;  // methods: test cases
};

// Node record for the test, the classes and the methods.
struct mp_node {
  const char* name;
  mp_run_op run;
  mp_children children;
  int nchildren;
  int (*cleanup)(int arg);  // 0 means success
  void* data;
};

// Test-case record. run is the worker body: it runs once per selected CPU,
// in a bound thread (or a child process for the munmap method), and ends its
// thread with thr_exit or returns.
struct mp_tcase {
  const char* name;
  void (*run)(mp_thrarg* arg);
  int (*cleanup)(int arg);  // or null
  void* data;               // null for every case
};
