// What a run record says about the machine: its host name, the kernel
// release and the CPU model, each as the system gives it.
#pragma once

#include <cstddef>

// Each fills out (always terminated) and returns false, with out "", when
// the system does not say.
bool platform_host_name(char* out, size_t size);
bool platform_kernel_release(char* out, size_t size);
// The "model name" of the first processor in cpuinfo_path (default
// /proc/cpuinfo), without surrounding blanks.
bool platform_cpu_model(char* out, size_t size, const char* cpuinfo_path = nullptr);
