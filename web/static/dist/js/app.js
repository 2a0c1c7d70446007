// Placeholder until the browser application's build lands here.
document.getElementById("app").textContent = "qvhub";
