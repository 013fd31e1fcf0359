# The playground's tests, registered in the main build's ctest; each is
# skipped cleanly (code 77) unless build-web/ and its tools are present.
foreach(teste motor navegador)
  add_test(NAME web.${teste} COMMAND ${CMAKE_SOURCE_DIR}/web/testes/executar.sh ${teste})
  set_tests_properties(web.${teste} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
