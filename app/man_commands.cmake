# Writes the help of every command as a section of roff text that help2man
# puts into the man page after the program's own --help.
#   cmake -DORRELIN=path/to/orrelin -DOUTPUT=commands.h2m -P man_commands.cmake
set(text "[COMMANDS]\n")
foreach(command phrases list words check stats count add merge)
  execute_process(COMMAND ${ORRELIN} help ${command} OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "orrelin help ${command} failed")
  endif()
  # A backslash is roff's escape; the help is shown as it is, lines unfilled.
  string(REPLACE "\\" "\\e" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
