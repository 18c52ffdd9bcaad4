velmor_test(velmor_core_tests unit outcome_test.cpp console_test.cpp)
velmor_test(velmor_concurrency_tests concurrency supervisor_test.cpp)
velmor_test(velmor_e2e_tests e2e e2e_test.cpp e2e_support.cpp)
velmor_test(velmor_fault_tests fault fault_test.cpp e2e_support.cpp)
