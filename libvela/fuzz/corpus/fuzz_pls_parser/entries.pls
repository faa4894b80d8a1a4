File1=file:///music/e.mp3
File2=/music/e.mp3
File3=../c.mp3
File4=http://[::1
File5=100% Hits.mp3
