# cmake -DIN=<file> -DOUT=<file> -P ExceptionsCrlf.cmake
# Copies IN to OUT with every line ending written as CR LF.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
