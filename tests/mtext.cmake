# The bilingual MTEXT as an MTEXT parser written elsewhere reads it: ezdxf's, from Debian's
# python3-ezdxf under the system's own Python. The driver runs against the local demo service;
# every line of every group must stand at its height. Linux builds only (it runs the built
# programs directly); without ezdxf the test is skipped and says why.
if(NOT WIN32 AND TARGET notes_cli AND TARGET demo_service)
  add_test(NAME mtext_heights
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/mtext_heights.py
            --notes-cli $<TARGET_FILE:notes_cli> --demo-service $<TARGET_FILE:demo_service>
            --report ${PROJECT_BINARY_DIR}/test-results/mtext_heights.xml)
  set_tests_properties(mtext_heights PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
