[playlist]
file1=http://a/x?a=1&b=2=3
Title1=One
FILE1=//host2/d.mp3
File99999999999=x
NumberOfEntries=99999999999
version=2
Version=3
