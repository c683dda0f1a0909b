console.log("app \"quoted\" ??= 1");
