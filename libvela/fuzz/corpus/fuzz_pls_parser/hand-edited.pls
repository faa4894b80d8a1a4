[playlist]
File1 = http://h/1
File2= http://h/2
	file3	=	/music/3.mp3
  NumberOfEntries = 3
Version = 2
